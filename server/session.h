// One client connection's conversation: set-up, domain, stream, events,
// items, help and the error stack. No sockets here: a request goes in, a
// response comes out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog.h"
#include "protocol.h"

namespace brova::server {

// A response: the status word and, with status 0, the reply data.
struct Response {
  int32_t status = 0;
  std::vector<uint8_t> owned;
  bool close_after = false;  // close the connection once the response is sent

  const uint8_t* data() const { return owned.data(); }
  size_t size() const { return owned.size(); }
  void clear() { *this = Response{}; }
};

// The connection identifiers of the two-step set-up, shared by all sessions.
class SetupBroker {
 public:
  virtual ~SetupBroker() = default;
  // A fresh identifier and the data port to announce with it; false when no
  // identifier can be drawn.
  virtual bool issue(uint32_t& data_port, uint32_t& id) = 0;
  // True (once) for an identifier that was issued and has not expired.
  virtual bool claim(uint32_t id) = 0;
};

enum class PortKind { Main, Data };

class Session {
 public:
  Session(Catalog& catalog, SetupBroker& broker, PortKind kind);

  void handle(uint8_t command, std::string_view payload, Response& out);
  // Records a failure of the framing itself (answered by the connection).
  void record_error(int32_t status, std::string message);

  // True once the connection is set up, or, for a two-step set-up connection,
  // once it has its identifier: it no longer waits for a set-up request.
  bool setup_done() const { return ready_ || handed_off_; }
  // True for the two-step set-up connection once it has its identifier: it
  // ends with its reply.
  bool handed_off() const { return handed_off_; }
  // True once a domain was selected: the connection is in use.
  bool domain_selected() const { return has_domain_; }

  // For the connection's log line.
  const std::string& setup_kind() const { return setup_kind_; }
  const std::string& domain_name() const { return domain_name_; }
  uint64_t requests() const { return requests_; }
  uint64_t failures() const { return failures_; }

 private:
  void fail(Response& out, int32_t status, std::string message);
  void handle_setup(uint8_t command, std::string_view payload, Response& out);
  void select(std::vector<Segment> segs, double start_pos);
  void select_domain(std::string_view payload, Response& out);
  void select_stream(std::string_view name, Response& out);
  void select_time_range(std::string_view payload, Response& out);
  void find_event(std::string_view payload, Response& out);
  void get_position(std::string_view payload, Response& out);
  void set_position(std::string_view payload, Response& out);
  void get_item(uint8_t command, std::string_view name, Response& out);
  void help(std::string_view topic, Response& out);
  void error_stack(std::string_view selector, Response& out);
  std::pair<size_t, size_t> locate(size_t global) const;
  // Fails the request with status 23 (or 7) when the file changed under the
  // server and no longer holds the item.
  bool read_item(const StreamFile& file, size_t event, int index, uint32_t& count, std::vector<uint8_t>* values,
                 Response& out);

  Catalog& catalog_;
  SetupBroker& broker_;
  PortKind kind_;
  bool ready_ = false;
  bool handed_off_ = false;
  std::string setup_kind_ = "no set-up";

  bool has_domain_ = false;
  std::filesystem::path domain_dir_;
  std::string domain_name_;

  bool has_stream_ = false;
  std::vector<Segment> segs_;
  std::vector<size_t> starts_;  // global index of each segment's first event
  size_t total_ = 0;
  size_t next_ = 0;
  std::optional<size_t> current_;
  // The file of the current event was found unchanged since this event was
  // found: its items are read without looking again.
  bool current_checked_ = false;
  double pos_time_ = 0;

  int32_t last_code_ = 0;
  std::string last_message_ = "No error.";
  uint64_t requests_ = 0;
  uint64_t failures_ = 0;
};

}  // namespace brova::server
