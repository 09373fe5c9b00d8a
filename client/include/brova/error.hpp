// brova/error.hpp - the exceptions of the C++ API.
//
// Every call of the C++ API throws brova::Error when the C call beneath it
// fails. A failure the client found itself carries its negative code
// (TM_ERR_...) and the texts that the library recorded for the calling
// thread (TM_Last_Error_c), so threads with their own connections never see
// each other's failures; a status word of the server is thrown as
// brova::ServerError, whose texts the server gives through the error stack
// of the connection. A connection that could not be made also names the
// host, the port and the system's reason (detail(), and in what()).
#ifndef BROVA_ERROR_HPP
#define BROVA_ERROR_HPP

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "brovaclient.h"

namespace brova {

// The status words with which tmserver answers a failed request.
enum class ServerStatus : int {
  Ok = 0,
  BadRequest = 1,
  RequestTooLarge = 2,
  UnknownCommand = 3,
  NotSetUp = 4,
  BadSetup = 5,
  BadConnectionId = 6,
  ReplyTooLarge = 7,
  BadDomain = 10,
  UnknownDomain = 11,
  NoDomain = 12,
  UnknownStream = 20,
  BadStreamName = 21,
  NotAStream = 22,
  CorruptStream = 23,
  NoStream = 24,
  BadTimeRange = 25,
  NoDataInRange = 26,
  NoMoreEvents = 30,
  NoEvent = 31,
  BadTime = 32,
  UnknownItem = 40,
  WrongType = 41,
  UnknownTopic = 50,
  UnknownSelector = 51,
  UnknownDirectory = 52,
};

class Error : public std::runtime_error {
 public:
  Error(int code, std::string name, std::string message, std::string description, std::string detail = {})
      : std::runtime_error(line(code, name, message, detail)),
        details_(std::make_shared<const Details>(Details{code, std::move(name), std::move(message),
                                                         std::move(description), std::move(detail)})) {}

  // The negative TM_ERR_... code, or the server's status word.
  int code() const noexcept { return details_->code; }
  // TM_ERR_... or TMS_...; empty when nobody could say.
  const std::string &name() const noexcept { return details_->name; }
  // What went wrong in this call.
  const std::string &message() const noexcept { return details_->message; }
  // What the error means in general.
  const std::string &description() const noexcept { return details_->description; }
  // What the system said, when a connection could not be made or set up:
  // "cannot connect to 127.0.0.1 port 9: Connection refused"; else empty.
  const std::string &detail() const noexcept { return details_->detail; }

  // The failure a C call reported with `code`, read in one piece from the
  // calling thread's record. A call that returned a code without recording
  // it (the thread's last failure is another one) gets no texts but its code.
  static Error from_record(int code);

 private:
  // Shared, so that copying an exception never allocates.
  struct Details {
    int code;
    std::string name;
    std::string message;
    std::string description;
    std::string detail;
  };

  static std::string line(int code, const std::string &name, const std::string &message,
                          const std::string &detail) {
    std::string text = name.empty() ? std::string("error") : name;
    text += " (" + std::to_string(code) + ")";
    if (!message.empty()) text += ": " + message;
    if (!detail.empty()) text += " (" + detail + ")";
    return text;
  }

  std::shared_ptr<const Details> details_;
};

// A status word of the server. code() is the status word.
class ServerError : public Error {
 public:
  using Error::Error;

  ServerStatus status() const noexcept { return static_cast<ServerStatus>(code()); }

  // The status with the server's own texts, asked through the error stack of
  // the connection `handle` (none when it is negative) as far as the
  // connection answers.
  static ServerError from_server(int status, int handle);
};

namespace detail {

// The calling thread's last failure, copied from the library in one piece.
inline std::unique_ptr<TMLastError> last_error() {
  auto record = std::make_unique<TMLastError>();
  TM_Last_Error_c(record.get());
  return record;
}

// What the system said about the calling thread's last failure, if anything.
inline std::string last_error_detail() {
  char text[TM_ERROR_TEXT_SIZE];
  int length = 0;
  if (TM_Last_Error_Detail_c(text, sizeof text, &length) != 0 || length <= 1) return {};
  return std::string(text, static_cast<std::size_t>(length - 1));
}

// Whether the calling thread's last failure is `rc`: a status word of the
// server (server) or a client-side report.
inline bool last_failure_is(int rc, bool server) {
  const auto record = last_error();
  return record->code == rc && (record->server != 0) == server;
}

// Largest text asked for from the error stack while an error is being made.
inline constexpr int ERROR_TEXT_SIZE = 4096;

// One text of the server's error stack, or nothing when the server does not
// give it; a connection that fails once is not asked again.
inline std::string ask_error_stack(int handle, const char *selector, bool &answering) {
  if (!answering) return {};
  char text[ERROR_TEXT_SIZE];
  int length = 0;
  int rc = TM_Error_Stack_Server_c(handle, selector, text, sizeof text, &length);
  if (rc != 0) answering = false;
  if (rc != 0 || length <= 0) return {};
  return std::string(text, static_cast<std::size_t>(length - 1));
}

}  // namespace detail

inline Error Error::from_record(int code) {
  const auto record = detail::last_error();
  if (record->code != code || record->server)
    return Error(code, "", "the call failed without a record of why", "");
  return Error(code, record->name, record->message, record->description, detail::last_error_detail());
}

inline ServerError ServerError::from_server(int status, int handle) {
  std::string name, message, description;
  if (handle >= 0) {
    bool answering = true;
    name = detail::ask_error_stack(handle, "name", answering);
    message = detail::ask_error_stack(handle, "message", answering);
    description = detail::ask_error_stack(handle, "description", answering);
  }
  if (message.empty()) message = "server status " + std::to_string(status);
  return ServerError(status, std::move(name), std::move(message), std::move(description));
}

// Throws the failure of a C call that returned rc on the connection
// `handle` (negative when the call has none): a ServerError for a status
// word (the library's own codes are all negative), else an Error from the
// calling thread's record.
[[noreturn]] inline void throw_error(int rc, int handle = -1) {
  if (rc > 0 || detail::last_failure_is(rc, true)) throw ServerError::from_server(rc, handle);
  throw Error::from_record(rc);
}

// Returns when rc is 0; otherwise throws as throw_error does.
inline void check(int rc, int handle = -1) {
  if (rc != 0) throw_error(rc, handle);
}

// Records a failure that the C++ API finds itself in the library's error
// records (as the C calls do) and throws it.
[[noreturn]] inline void fail(int code, const std::string &message) {
  gseerror(code, "%s", message.c_str());
  throw Error::from_record(code);
}

namespace detail {

// A text for the C interface, which reads up to the first NUL: one with a
// NUL inside would reach the server cut short, so it is refused.
inline std::string c_text(std::string_view text, const char *what, int code = TM_ERR_BAD_PARAMETER) {
  if (text.find('\0') != std::string_view::npos) fail(code, std::string(what) + " holds a NUL character");
  return std::string(text);
}

}  // namespace detail
}  // namespace brova

#endif
