// The chooser's listing of a directory of 8,096 files, each beside the
// libxml2 parse of the same document alone (xmlReadMemory and xmlFreeDoc),
// in the same run. Compare real_time of <case>/chooser with <case>/parse;
// the target is at most 2x.
//
//   Query/...   query_Brova_server end to end: the help request over a socket
//               pair whose far end a thread plays, the parse, the node filled,
//               the files sorted. The document is compact (short names, no
//               sizes) so that it fits the 256 KiB reply.
//   Load/...    the same work without the exchange, on the document the
//               server sends: names of 28 characters with size and date.
//   NameDates/... as Load, but without dates, so that each file's date comes
//               from its name.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "brovaclient.h"
#include "chooser/listing.h"
#include "chooser/stack.h"
#include "common/xml.h"

namespace {

using brova::CHOOSER_MAX_ENTRIES;

// Files listed in an order that the sort has to change.
int listed(int i) { return static_cast<int>((static_cast<std::uint64_t>(i) * 2654435761u) % CHOOSER_MAX_ENTRIES); }

std::string server_listing(bool with_dates) {
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<listing url=\"brova://chooser//2024-061\">\n";
  char line[160];
  for (int i = 0; i < CHOOSER_MAX_ENTRIES; ++i) {
    int k = listed(i);
    int doy = 1 + k % 365, hour = k % 24;
    if (with_dates)
      std::snprintf(line, sizeof line,
                    "  <file nm=\"MAG_SURVEY_2023_%03d_%02d00.%04d\" ty=\"f\" sz=\"%d\" ur8=\"%.17g\"/>\n", doy, hour,
                    k, 1342253 + k, 15000.0 + k / 4.0);
    else
      std::snprintf(line, sizeof line, "  <file nm=\"MAG_SURVEY_2023_%03d_%02d00.%04d\" ty=\"f\" sz=\"%d\"/>\n", doy,
                    hour, k, 1342253 + k);
    doc += line;
  }
  return doc + "</listing>\n";
}

std::string compact_listing() {
  static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string doc = "<l>";
  for (int i = 0; i < CHOOSER_MAX_ENTRIES; ++i) {
    int k = listed(i);
    doc += "<file nm=\"";
    doc += {digits[k / (62 * 62)], digits[(k / 62) % 62], digits[k % 62]};
    doc += "\" ty=\"f\" ur8=\"" + std::to_string(k % 10) + "\"/>";
  }
  return doc + "</l>";
}

class Node {
 public:
  Node() {
    if (stack_create(&top_) != 0) throw std::runtime_error("no memory for a node");
  }
  ~Node() { stack_clear(top_); }
  stack_node *get() const { return top_; }

 private:
  stack_node *top_ = nullptr;
};

void parse_alone(benchmark::State &state, const std::string &doc) {
  for (auto _ : state) {
    brova::XmlDoc parsed = brova::xml_read_memory(doc.data(), static_cast<int>(doc.size()));
    if (!parsed) state.SkipWithError("document not parsed");
    benchmark::DoNotOptimize(parsed.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void load(benchmark::State &state, const std::string &doc) {
  Node node;
  for (auto _ : state) {
    node.get()->dirCount = node.get()->fileCount = node.get()->daqCount = 0;
    if (brova::chooser_load_listing(doc.data(), doc.size(), node.get()) != 0 ||
        node.get()->fileCount != CHOOSER_MAX_ENTRIES)
      state.SkipWithError("listing not loaded");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_Load_parse(benchmark::State &state) { parse_alone(state, server_listing(true)); }
void BM_Load_chooser(benchmark::State &state) { load(state, server_listing(true)); }
void BM_NameDates_parse(benchmark::State &state) { parse_alone(state, server_listing(false)); }
void BM_NameDates_chooser(benchmark::State &state) { load(state, server_listing(false)); }
void BM_Query_parse(benchmark::State &state) { parse_alone(state, compact_listing()); }

// Answers every help request on its end of the pair with the same reply.
class ListingPeer {
 public:
  explicit ListingPeer(const std::string &doc) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair failed");
    client_ = fds[0];
    peer_ = fds[1];
    std::uint32_t length = static_cast<std::uint32_t>(doc.size() + 4);
    reply_ = {std::uint8_t(length >> 24), std::uint8_t(length >> 16), std::uint8_t(length >> 8), std::uint8_t(length),
              0, 0, 0, 0};
    reply_.insert(reply_.end(), doc.begin(), doc.end());
    thread_ = std::thread([this] { serve(); });
  }
  ~ListingPeer() {
    shutdown(client_, SHUT_RDWR);
    thread_.join();
    close(client_);
    close(peer_);
  }
  int handle() const { return client_; }

 private:
  bool read_exact(std::uint8_t *to, std::size_t n) {
    while (n > 0) {
      ssize_t r = read(peer_, to, n);
      if (r <= 0) return false;
      to += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  void serve() {
    std::uint8_t request[4 + 257];
    while (read_exact(request, 4)) {
      std::size_t n = (std::size_t(request[0]) << 24) | (request[1] << 16) | (request[2] << 8) | request[3];
      if (n > 257 || !read_exact(request + 4, n)) return;
      for (std::size_t sent = 0; sent < reply_.size();) {
        ssize_t w = write(peer_, reply_.data() + sent, reply_.size() - sent);
        if (w <= 0) return;
        sent += static_cast<std::size_t>(w);
      }
    }
  }

  int client_ = -1, peer_ = -1;
  std::vector<std::uint8_t> reply_;
  std::thread thread_;
};

void BM_Query_chooser(benchmark::State &state) {
  const std::string doc = compact_listing();
  if (doc.size() >= static_cast<std::size_t>(brova::CHOOSER_REPLY_SIZE)) {
    state.SkipWithError("document does not fit the reply");
    return;
  }
  ListingPeer peer(doc);
  Node node;
  for (auto _ : state) {
    if (query_Brova_server(peer.handle(), "brova://chooser/", node.get()) != 0 ||
        node.get()->fileCount != CHOOSER_MAX_ENTRIES)
      state.SkipWithError("query failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

}  // namespace

BENCHMARK(BM_Query_parse)->Name("Query/parse")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Query_chooser)->Name("Query/chooser")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Load_parse)->Name("Load/parse")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Load_chooser)->Name("Load/chooser")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NameDates_parse)->Name("NameDates/parse")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NameDates_chooser)->Name("NameDates/chooser")->Unit(benchmark::kMillisecond)->UseRealTime();
