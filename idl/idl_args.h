// Reading the argument vector that IDL's external call hands to an entry
// point: element i is the address of the IDL variable or value given as
// argument i, in the form IDL keeps it.
#ifndef BROVA_IDL_ARGS_H
#define BROVA_IDL_ARGS_H

#include <cstddef>
#include <cstdint>
#include <utility>

namespace brova::idl {

// How IDL passes a string: the number of characters, the type code, then
// the pointer to the NUL-terminated characters (null for an empty string).
// The entry points only ever use the character pointer; the length is looked
// at before a text is written into the string's storage.
struct IdlString {
  int32_t slen;
  int16_t stype;
  char *s;
};

// Argument kinds. Each one reads its element in the way IDL passes it and
// gives what the library call takes.

// IDL LONG, passed on by value.
struct Int {
  static int32_t get(void *element) { return *static_cast<int32_t *>(element); }
};
// IDL LONG variable, written by the call.
struct IntOut {
  static int32_t *get(void *element) { return static_cast<int32_t *>(element); }
};
// IDL DOUBLE, passed on by value.
struct Real {
  static double get(void *element) { return *static_cast<double *>(element); }
};
// IDL DOUBLE variable, written by the call.
struct RealOut {
  static double *get(void *element) { return static_cast<double *>(element); }
};
// IDL string, passed on as its character pointer.
struct String {
  static char *get(void *element) { return static_cast<IdlString *>(element)->s; }
};
// The data of an IDL array, written by the call.
template <typename T>
struct Array {
  static T *get(void *element) { return static_cast<T *>(element); }
};

// Reports an entry point called with fewer arguments than it reads.
int too_few_arguments(const char *entry, int needed, int got);

// Calls `call` with the first sizeof...(Kinds) elements of the vector, each
// read as its kind says. A shorter vector is refused before any element is
// read.
template <typename... Kinds, typename Call>
int forward(const char *entry, int argc, void **argv, Call call) {
  constexpr int needed = static_cast<int>(sizeof...(Kinds));
  if (argc < needed) {
    return too_few_arguments(entry, needed, argc);
  }
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return call(Kinds::get(argv[I])...);
  }(std::index_sequence_for<Kinds...>{});
}

}  // namespace brova::idl

#endif
