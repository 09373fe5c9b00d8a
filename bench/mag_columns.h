// Columns for events of the magnetometer survey with the five items the
// benchmarks read (Bx, By, Bz R8, FRAME I4, MODE text of kModeSize bytes),
// the item list of TM_Bulk_Read_c that fills them, and a checksum by which
// two reads compare.
#ifndef BROVA_BENCH_MAG_COLUMNS_H
#define BROVA_BENCH_MAG_COLUMNS_H

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "brovaclient.h"

namespace brova::bench {

struct MagColumns {
  static constexpr int kModeSize = 32;

  explicit MagColumns(long events)
      : times(std::size_t(events)), b(3, std::vector<double>(std::size_t(events))), frame(std::size_t(events)),
        mode(std::size_t(events) * kModeSize) {}

  // The items of a bulk read into these columns (times go to times.data()).
  std::array<TMBulkItem, 5> items() {
    return {{{"Bx", TM_ITEM_R8, 1, b[0].data(), nullptr, nullptr},
             {"By", TM_ITEM_R8, 1, b[1].data(), nullptr, nullptr},
             {"Bz", TM_ITEM_R8, 1, b[2].data(), nullptr, nullptr},
             {"FRAME", TM_ITEM_I4, 1, frame.data(), nullptr, nullptr},
             {"MODE", TM_ITEM_CHAR, kModeSize, mode.data(), nullptr, nullptr}}};
  }

  // The sum, in this order, of each of the first n events' time, Bx, By,
  // Bz, FRAME and length of MODE: every side sums the same way, so equal
  // reads give equal sums to the last bit.
  double checksum(long n) const {
    double sum = 0;
    for (std::size_t e = 0; e < std::size_t(n); ++e) {
      sum += times[e];
      sum += b[0][e];
      sum += b[1][e];
      sum += b[2][e];
      sum += frame[e];
      sum += double(strnlen(&mode[e * kModeSize], kModeSize));
    }
    return sum;
  }

  std::vector<double> times;
  std::vector<std::vector<double>> b;  // Bx, By, Bz
  std::vector<std::int32_t> frame;
  std::vector<char> mode;
};

}  // namespace brova::bench

#endif
