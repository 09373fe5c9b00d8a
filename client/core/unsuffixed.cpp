// The public calls under their plain names: each forwards to its _c twin.
#include "brovaclient.h"

extern "C" {

int TM_Select_Site(const char *site) { return TM_Select_Site_c(site); }
int TM_Select_Server(const char *server) { return TM_Select_Server_c(server); }
int TM_Select_Port(int port) { return TM_Select_Port_c(port); }
int TM_Select_Domain(int *stream, const char *mission, const char *spacecraft, const char *instrument,
                     const char *event) {
  return TM_Select_Domain_c(stream, mission, spacecraft, instrument, event);
}
// The twin refuses a null name or one over 256 bytes before sending anything. The name "chooser",
// in any letter case, runs the stream chooser first, and a non-zero result from it is returned
// without a request.
int TM_Select_Stream(int stream, const char *name) { return TM_Select_Stream_c(stream, name); }
// Both times travel as given, in one 16-byte payload, and the server's range includes an event
// exactly at end.
int TM_Select_Stream_TimeRange(int stream, double start, double end) {
  return TM_Select_Stream_TimeRange_c(stream, start, end);
}
int TM_Find_Event(int stream) { return TM_Find_Event_c(stream); }
// The twin receives into a local double and copies it out only on success, so after a failure
// *position keeps its old value.
int TM_Get_Position(int stream, double *position) { return TM_Get_Position_c(stream, position); }
int TM_Set_Position(int stream, double position) { return TM_Set_Position_c(stream, position); }
// size counts values, not bytes: 10 lets the reply carry up to 40 bytes, and a larger reply is
// refused rather than cut. Once the arguments pass their checks *length is set to 0, and it
// becomes the number of values only on success.
int TM_Get_Item_I4(int stream, const char *item, int32_t *data, int size, int *length) {
  return TM_Get_Item_I4_c(stream, item, data, size, length);
}
// Shares the 4-byte path of the integer call; only the command byte differs, as reversing the
// bytes works the same for a float.
int TM_Get_Item_R4(int stream, const char *item, float *data, int size, int *length) {
  return TM_Get_Item_R4_c(stream, item, data, size, length);
}
// Here 10 values allow 80 bytes, and a reply that is not a multiple of 8 is reported as
// incomplete.
int TM_Get_Item_R8(int stream, const char *item, double *data, int size, int *length) {
  return TM_Get_Item_R8_c(stream, item, data, size, length);
}
// size includes the NUL, so a buffer of 10 has room for 9 bytes of text, and a size below 1 is
// refused.
int TM_Get_Item_Char(int stream, const char *item, char *data, int size, int *length) {
  return TM_Get_Item_Char_c(stream, item, data, size, length);
}
int TM_Noop(int stream) { return TM_Noop_c(stream); }
int TM_Close(int stream) { return TM_Close_c(stream); }
int TM_Help(int stream, const char *request, char *buffer, int size, int *length) {
  return TM_Help_c(stream, request, buffer, size, length);
}
// May answer without using the stream: the twin tries the local error record first and sends a
// request only when that record supplies nothing.
int TM_Error_Stack(int stream, const char *request, char *buffer, int size, int *length) {
  return TM_Error_Stack_c(stream, request, buffer, size, length);
}

int TM_UR8_from_Local_Time(double *ur8) { return TM_UR8_from_Local_Time_c(ur8); }
int TM_UR8_from_YMD(double *ur8, int year, int month, int day, int hour, int minute, int second,
                    int msec) {
  return TM_UR8_from_YMD_c(ur8, year, month, day, hour, minute, second, msec);
}
int TM_UR8_to_YMD(double ur8, int *year, int *month, int *day, int *hour, int *minute, int *second,
                  int *msec) {
  return TM_UR8_to_YMD_c(ur8, year, month, day, hour, minute, second, msec);
}
int TM_UR8_from_YDOY(double *ur8, int year, int doy, int msec) {
  return TM_UR8_from_YDOY_c(ur8, year, doy, msec);
}
int TM_UR8_to_YDOY(double ur8, int *year, int *doy, int *msec) { return TM_UR8_to_YDOY_c(ur8, year, doy, msec); }
int TM_UR8_from_String_Absolute(double *ur8, const char *text) {
  return TM_UR8_from_String_Absolute_c(ur8, text);
}
int TM_UR8_to_String_Absolute(double ur8, char *text) { return TM_UR8_to_String_Absolute_c(ur8, text); }
int TM_UR8_from_String_Comparison(double *ur8, const char *text) {
  return TM_UR8_from_String_Comparison_c(ur8, text);
}
int TM_UR8_to_String_Comparison(double ur8, char *text) { return TM_UR8_to_String_Comparison_c(ur8, text); }
int TM_UR8_to_String(double ur8, char *text) { return TM_UR8_to_String_c(ur8, text); }
int TM_UR8_to_String_Fr(double ur8, char *text) { return TM_UR8_to_String_Fr_c(ur8, text); }
int TM_UR8_from_Text(double *ur8, const char *text) { return TM_UR8_from_Text_c(ur8, text); }
int TM_UR8_to_String_ISO(double ur8, char *text) { return TM_UR8_to_String_ISO_c(ur8, text); }

int TM_Bulk_Read(int stream, const TMBulkItem *items, int item_count, long max_events, int window, double *times,
                 TMBulkCallback callback, void *user, long *events, int *end_status) {
  return TM_Bulk_Read_c(stream, items, item_count, max_events, window, times, callback, user, events, end_status);
}

// C linkage allows no overloads, so the variant that takes a TMBulkWindow pointer needs a name of
// its own.
int TM_Bulk_Read_Window(int stream, const TMBulkItem *items, int item_count, long max_events, TMBulkWindow *window,
                        double *times, TMBulkCallback callback, void *user, long *events, int *end_status) {
  return TM_Bulk_Read_Window_c(stream, items, item_count, max_events, window, times, callback, user, events,
                               end_status);
}
int TM_Set_Timeout(int stream, int milliseconds) { return TM_Set_Timeout_c(stream, milliseconds); }
int TM_Last_Error(TMLastError *error) { return TM_Last_Error_c(error); }
int TM_Last_Error_Detail(char *buffer, int size, int *length) { return TM_Last_Error_Detail_c(buffer, size, length); }
int TM_Connect(int *stream, const TMConnectSettings *settings) { return TM_Connect_c(stream, settings); }
// Requires finite times with start < end, which also refuses NaN, then sends the largest double
// below end. The ranges 0 to 10 and 10 to 20 therefore share no event: one at exactly 10 belongs
// to the second.
int TM_Select_Stream_TimeRange_HalfOpen(int stream, double start, double end) {
  return TM_Select_Stream_TimeRange_HalfOpen_c(stream, start, end);
}
// Skips the local record and asks the server even after a client-side failure, where
// TM_Error_Stack could answer from that record.
int TM_Error_Stack_Server(int stream, const char *request, char *buffer, int size, int *length) {
  return TM_Error_Stack_Server_c(stream, request, buffer, size, length);
}

}  // extern "C"
