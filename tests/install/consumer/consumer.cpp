// A C++ program on the installed library: a failure's name and description
// come from the error database of the installation, without
// KORVEL_Brova_Client_Home.
#include <brova/brova.hpp>

#include <cstdio>

int main() {
  try {
    brova::parse_time("2024-02-30");
  } catch (const brova::Error &e) {
    std::printf("%s: %s\n", e.name().c_str(), e.description().c_str());
    return 0;
  }
  std::fprintf(stderr, "consumer: 2024-02-30 was taken as a time\n");
  return 1;
}
