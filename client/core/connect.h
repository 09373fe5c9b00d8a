// Connection set-up helpers shared with the tests.
#ifndef BROVA_CORE_CONNECT_H
#define BROVA_CORE_CONNECT_H

namespace brova {

// Port of a server whose settings name none.
inline constexpr int DEFAULT_PORT = 5009;

// The TCP port a port setting names: decimal, hexadecimal after 0x or octal
// after 0, read up to the first unusable character (no digits: 0); no
// setting (null) gives DEFAULT_PORT. -1 when the value is above 65535,
// negative values included.
int port_from_setting(const char *text);

}  // namespace brova

#endif
