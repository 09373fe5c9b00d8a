// Lookups in the XML error database below the client home directory.
#ifndef BROVA_ERROR_ERRORDB_H
#define BROVA_ERROR_ERRORDB_H

#include <cstddef>
#include <span>

namespace brova {

// Size of every buffer that receives a database value; longer values are cut
// to ERRORDB_VALUE_SIZE - 1 characters.
inline constexpr std::size_t ERRORDB_VALUE_SIZE = 4096;

// Where the database lies below the client home directory.
inline constexpr char ERRORDB_SUFFIX[] = "/config/BrovaErrorDB.xml";

// Selectors naming the attribute that a lookup returns.
enum ErrorDbSelector : int {
  ERRORDB_DESC = 0,
  ERRORDB_NAME = 1,
  ERRORDB_REMEDY = 2,
  ERRORDB_CODE = 3,
  ERRORDB_FATAL = 4,
};

// One attribute wanted from the entry of a code: on return `result` is the
// copied length plus 1, or -1 when nothing was found.
struct ErrorDbWant {
  int selector;
  char *buffer;  // ERRORDB_VALUE_SIZE bytes
  int result;
};

// Reads the database once and fills every want from the first entry whose
// code matches.
void errordb_lookup(int code, std::span<ErrorDbWant> wants);

}  // namespace brova

// The value of one attribute of the entry of `code`, copied with its NUL into
// `buffer` (ERRORDB_VALUE_SIZE bytes); returns the length plus 1, or -1.
extern "C" int get_xml_string(int code, char *buffer, int selector);

#endif
