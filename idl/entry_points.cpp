// The entry points that IDL calls through CALL_EXTERNAL. Each one reads its
// arguments out of IDL's argument vector, makes exactly one library call and
// returns that call's result.
#include <climits>
#include <cstdint>

#include "brovaclient.h"
#include "idl_args.h"

#define BROVA_IDL_EXPORT extern "C" __attribute__((visibility("default")))

namespace brova::idl {

int too_few_arguments(const char *entry, int needed, int got) {
  return gseerror(TM_ERR_BAD_PARAMETER, "%s needs %d arguments, got %d", entry, needed, got);
}

namespace {

// The library calls count the NUL in the length they report; an IDL caller
// gets the number of characters. The length is lowered whatever the call
// returned, so a call that failed before storing a length leaves one below
// the value the variable had.
constexpr int kTextArgs = 5;

template <typename Call>
int text_call(const char *entry, int argc, void **argv, Call call) {
  const int result = forward<Int, String, Array<char>, Int, IntOut>(entry, argc, argv, call);
  if (argc >= kTextArgs) {
    int32_t *length = IntOut::get(argv[kTextArgs - 1]);
    // A null length (only a C caller can pass one) has already been refused
    // by the call; the lowest LONG has nothing below it and stays.
    if (length != nullptr && *length != INT32_MIN) {
      --*length;
    }
  }
  return result;
}

// A UR8 text form is written into the characters the IDL string already
// has; a string too short for the longest form would be overrun, so it is
// refused. A string without characters passes on as a null text and gets
// the call's own null-argument error.
constexpr int kUr8TextChars = TM_UR8_STRING_SIZE - 1;

template <typename Call>
int ur8_to_text(const char *entry, int argc, void **argv, Call call) {
  constexpr int kArgs = 2;
  if (argc < kArgs) {
    return too_few_arguments(entry, kArgs, argc);
  }
  const auto *text = static_cast<const IdlString *>(argv[1]);
  if (text->s != nullptr && text->slen < kUr8TextChars) {
    return gseerror(TM_ERR_BAD_PARAMETER, "%s: text argument holds %d characters, needs %d", entry,
                    static_cast<int>(text->slen), kUr8TextChars);
  }
  return forward<Real, String>(entry, argc, argv, call);
}

}  // namespace
}  // namespace brova::idl

using namespace brova::idl;

BROVA_IDL_EXPORT int TM_Select_Site_idl(int argc, void *argv[]) noexcept {
  return forward<String>("TM_Select_Site_idl", argc, argv, TM_Select_Site_c);
}

BROVA_IDL_EXPORT int TM_Select_Server_idl(int argc, void *argv[]) noexcept {
  return forward<String>("TM_Select_Server_idl", argc, argv, TM_Select_Server_c);
}

BROVA_IDL_EXPORT int TM_Select_Port_idl(int argc, void *argv[]) noexcept {
  return forward<Int>("TM_Select_Port_idl", argc, argv, TM_Select_Port_c);
}

BROVA_IDL_EXPORT int TM_Select_Domain_idl(int argc, void *argv[]) noexcept {
  return forward<IntOut, String, String, String, String>("TM_Select_Domain_idl", argc, argv,
                                                         TM_Select_Domain_c);
}

BROVA_IDL_EXPORT int TM_Select_Stream_idl(int argc, void *argv[]) noexcept {
  return forward<Int, String>("TM_Select_Stream_idl", argc, argv, TM_Select_Stream_c);
}

BROVA_IDL_EXPORT int TM_Select_Stream_TimeRange_idl(int argc, void *argv[]) noexcept {
  return forward<Int, Real, Real>("TM_Select_Stream_TimeRange_idl", argc, argv,
                                  TM_Select_Stream_TimeRange_c);
}

BROVA_IDL_EXPORT int TM_Find_Event_idl(int argc, void *argv[]) noexcept {
  return forward<Int>("TM_Find_Event_idl", argc, argv, TM_Find_Event_c);
}

BROVA_IDL_EXPORT int TM_Get_Position_idl(int argc, void *argv[]) noexcept {
  return forward<Int, RealOut>("TM_Get_Position_idl", argc, argv, TM_Get_Position_c);
}

BROVA_IDL_EXPORT int TM_Set_Position_idl(int argc, void *argv[]) noexcept {
  return forward<Int, Real>("TM_Set_Position_idl", argc, argv, TM_Set_Position_c);
}

BROVA_IDL_EXPORT int TM_Get_Item_I4_idl(int argc, void *argv[]) noexcept {
  return forward<Int, String, Array<int32_t>, Int, IntOut>("TM_Get_Item_I4_idl", argc, argv,
                                                           TM_Get_Item_I4_c);
}

BROVA_IDL_EXPORT int TM_Get_Item_R4_idl(int argc, void *argv[]) noexcept {
  return forward<Int, String, Array<float>, Int, IntOut>("TM_Get_Item_R4_idl", argc, argv,
                                                         TM_Get_Item_R4_c);
}

BROVA_IDL_EXPORT int TM_Get_Item_R8_idl(int argc, void *argv[]) noexcept {
  return forward<Int, String, Array<double>, Int, IntOut>("TM_Get_Item_R8_idl", argc, argv,
                                                          TM_Get_Item_R8_c);
}

BROVA_IDL_EXPORT int TM_Get_Item_Char_idl(int argc, void *argv[]) noexcept {
  return text_call("TM_Get_Item_Char_idl", argc, argv, TM_Get_Item_Char_c);
}

BROVA_IDL_EXPORT int TM_Help_idl(int argc, void *argv[]) noexcept {
  return text_call("TM_Help_idl", argc, argv, TM_Help_c);
}

BROVA_IDL_EXPORT int TM_Error_Stack_idl(int argc, void *argv[]) noexcept {
  return text_call("TM_Error_Stack_idl", argc, argv, TM_Error_Stack_c);
}

BROVA_IDL_EXPORT int TM_Close_idl(int argc, void *argv[]) noexcept {
  return forward<Int>("TM_Close_idl", argc, argv, TM_Close_c);
}

BROVA_IDL_EXPORT int TM_UR8_from_Local_Time_idl(int argc, void *argv[]) noexcept {
  return forward<RealOut>("TM_UR8_from_Local_Time_idl", argc, argv, TM_UR8_from_Local_Time_c);
}

BROVA_IDL_EXPORT int TM_UR8_from_YMD_idl(int argc, void *argv[]) noexcept {
  return forward<RealOut, Int, Int, Int, Int, Int, Int, Int>("TM_UR8_from_YMD_idl", argc, argv,
                                                             TM_UR8_from_YMD_c);
}

BROVA_IDL_EXPORT int TM_UR8_to_YMD_idl(int argc, void *argv[]) noexcept {
  return forward<Real, IntOut, IntOut, IntOut, IntOut, IntOut, IntOut, IntOut>(
      "TM_UR8_to_YMD_idl", argc, argv, TM_UR8_to_YMD_c);
}

BROVA_IDL_EXPORT int TM_UR8_from_YDOY_idl(int argc, void *argv[]) noexcept {
  return forward<RealOut, Int, Int, Int>("TM_UR8_from_YDOY_idl", argc, argv, TM_UR8_from_YDOY_c);
}

BROVA_IDL_EXPORT int TM_UR8_to_YDOY_idl(int argc, void *argv[]) noexcept {
  return forward<Real, IntOut, IntOut, IntOut>("TM_UR8_to_YDOY_idl", argc, argv, TM_UR8_to_YDOY_c);
}

BROVA_IDL_EXPORT int TM_UR8_from_String_Absolute_idl(int argc, void *argv[]) noexcept {
  return forward<RealOut, String>("TM_UR8_from_String_Absolute_idl", argc, argv,
                                  TM_UR8_from_String_Absolute_c);
}

BROVA_IDL_EXPORT int TM_UR8_from_String_Comparison_idl(int argc, void *argv[]) noexcept {
  return forward<RealOut, String>("TM_UR8_from_String_Comparison_idl", argc, argv,
                                  TM_UR8_from_String_Comparison_c);
}

// Times as people write them (ISO 8601 or the absolute form), strictly.
BROVA_IDL_EXPORT int TM_UR8_from_Text_idl(int argc, void *argv[]) noexcept {
  return forward<RealOut, String>("TM_UR8_from_Text_idl", argc, argv, TM_UR8_from_Text_c);
}

BROVA_IDL_EXPORT int TM_UR8_to_String_ISO_idl(int argc, void *argv[]) noexcept {
  return ur8_to_text("TM_UR8_to_String_ISO_idl", argc, argv, TM_UR8_to_String_ISO_c);
}

BROVA_IDL_EXPORT int TM_UR8_to_String_Absolute_idl(int argc, void *argv[]) noexcept {
  return ur8_to_text("TM_UR8_to_String_Absolute_idl", argc, argv, TM_UR8_to_String_Absolute_c);
}

BROVA_IDL_EXPORT int TM_UR8_to_String_Comparison_idl(int argc, void *argv[]) noexcept {
  return ur8_to_text("TM_UR8_to_String_Comparison_idl", argc, argv,
                     TM_UR8_to_String_Comparison_c);
}

BROVA_IDL_EXPORT int TM_UR8_to_String_idl(int argc, void *argv[]) noexcept {
  return ur8_to_text("TM_UR8_to_String_idl", argc, argv, TM_UR8_to_String_c);
}

BROVA_IDL_EXPORT int TM_UR8_to_String_Fr_idl(int argc, void *argv[]) noexcept {
  return ur8_to_text("TM_UR8_to_String_Fr_idl", argc, argv, TM_UR8_to_String_Fr_c);
}
