// Lookups in the XML error database below the client home directory.
#ifndef BROVA_ERROR_ERRORDB_H
#define BROVA_ERROR_ERRORDB_H

#include <cstddef>
#include <string>

namespace brova {

// Size of every buffer that receives a database value; longer values are cut
// to ERRORDB_VALUE_SIZE - 1 characters.
inline constexpr std::size_t ERRORDB_VALUE_SIZE = 4096;

// Where the database lies below the client home directory.
inline constexpr char ERRORDB_SUFFIX[] = "/config/BrovaErrorDB.xml";

// The client home of the installation that holds the running library, for
// programs run without KORVEL_Brova_Client_Home: the installed data folder
// (<prefix>/share/brova) as seen from the folder of the file the library was
// loaded from (a library folder or a program folder), or that folder itself
// when it holds config/BrovaErrorDB.xml (the Python package's copy). Empty
// when none holds the database.
std::string installed_client_home();

// Selectors naming the attribute that a lookup returns.
enum ErrorDbSelector : int {
  ERRORDB_DESC = 0,
  ERRORDB_NAME = 1,
  ERRORDB_REMEDY = 2,
  ERRORDB_CODE = 3,
  ERRORDB_FATAL = 4,
};

}  // namespace brova

// The value of one attribute of the entry of `code`, copied with its NUL into
// `buffer` (ERRORDB_VALUE_SIZE bytes); returns the length plus 1, or -1. The
// database is read afresh on every call.
extern "C" int get_xml_string(int code, char *buffer, int selector);

#endif
