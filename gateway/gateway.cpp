/*
 * Answers HTTP requests under /hapi and serves the browser page, using cpp-httplib with a bounded
 * worker pool. Handlers wrapped in answering() check the query and send JSON, and an exception on
 * the way becomes a HAPI status body. Data requests differ: the stream is opened inside the
 * handler, but its records are read later, chunk by chunk, while the response is being sent. The
 * constructor sets the limits and routes; after that bind() must succeed before run(), and stop()
 * makes run() return.
 */
#include "gateway.h"

#include <httplib.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "page.h"
#include "request.h"
#include "stream.h"

namespace brova::hapi {

namespace {

// Set while a worker serves a connection that came when `max_waiting`
// connections were already waiting: it is answered with 503 at once.
thread_local bool refusing = false;

// The connections' queue: `workers` threads serve them; a connection that
// finds `max_waiting` ahead of it is still taken (its socket must be read
// and closed) but refused.
class BoundedPool : public httplib::TaskQueue {
 public:
  BoundedPool(int workers, int max_waiting) : max_waiting_(static_cast<std::size_t>(max_waiting)) {
    // Started in the body, once the mutex, the queue and stopping_ exist, because work() uses them
    // from its first step. The threads hold this, so the pool must outlive them; shutdown() sees
    // to that by joining.
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
  }
  ~BoundedPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      // The size is read before the job is added, so it counts those ahead: with max_waiting 64,
      // the job that finds 64 waiting is refused. Jobs already with a worker do not count. The
      // mark stays, even if the queue is short again when the job's turn comes.
      jobs_.push_back({std::move(fn), jobs_.size() >= max_waiting_});
    }
    ready_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    // A second call, as from the destructor after httplib has shut the pool down, does nothing
    // here: joined threads are no longer joinable.
    for (std::thread &t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  struct Job {
    std::function<void()> fn;
    bool refuse;
  };

  void work() {
    while (true) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        // stopping_ alone does not end a worker; it leaves once the queue is empty too, so
        // connections taken before the stop are still served.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // httplib serves a whole connection within one job on this thread, so the flag reaches the
      // pre-routing handler and holds for further requests on a kept-alive connection. The job
      // runs without the lock, or the workers would serve one at a time.
      refusing = job.refuse;
      job.fn();
      refusing = false;
    }
  }

  std::size_t max_waiting_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

// A name given twice stays as two entries; nothing is merged or dropped here.
Query query_of(const httplib::Request &req) {
  Query q;
  for (const auto &[name, value] : req.params) q.emplace_back(name, value);
  return q;
}

void send_json(httplib::Response &res, int http, const std::string &body) {
  res.status = http;
  res.set_content(body, "application/json");
}

// The HTTP status comes from the Failure itself, apart from the HAPI code in the body: the
// refusals below pair Internal with 503 and BadRequest with 405.
void send_failure(httplib::Response &res, const Failure &f) {
  send_json(res, f.http(), status_json(f.status(), f.what()));
}

// Runs a handler; its Failure, or any other exception, becomes the answer.
template <class Handler>
auto answering(Upstream &upstream, Handler handler) {
  // The server keeps this lambda, so it copies the handler but refers to upstream, which must
  // outlive the server. The catch covers the handler's own run, not a content provider it leaves
  // behind, which httplib calls later.
  return [&upstream, handler](const httplib::Request &req, httplib::Response &res) {
    try {
      handler(req, res);
    } catch (const std::exception &e) {
      send_failure(res, upstream.failure(e));
    }
  };
}

// The links are relative to a page at /hapi: a browser turns "hapi/about" into /hapi/about there,
// but into /hapi/hapi/about from /hapi/. The redirect in add_routes() from the second form to the
// first keeps them working.
std::string landing_page() {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>brova HAPI</title></head>\n"
         "<body><h1>brova telemetry over HAPI " +
         std::string(HAPI_VERSION) +
         "</h1>\n<ul>\n<li><a href=\"hapi/about\">about</a></li>\n<li><a href=\"hapi/capabilities\">capabilities</a></li>\n"
         "<li><a href=\"hapi/catalog\">catalog</a></li>\n<li>info?dataset=ID</li>\n"
         "<li>data?dataset=ID&amp;start=T&amp;stop=T[&amp;parameters=P,Q][&amp;format=csv|binary|json][&amp;include=header]</li>\n"
         "</ul>\n<p><a href=\"/\">The browser page</a>: datasets, items and plots.</p></body></html>\n";
}

// The answer's head before the records: the info header, '#' before each
// line for csv and binary, or the JSON object up to its data array.
std::string data_head(const DataStream &stream, Status status, int max_days) {
  const DataRequest &r = stream.request();
  InfoOptions info{r.chosen, status, r.format, max_days};
  if (r.format == Format::Json) return info_json(*r.dataset, info, true) + ",\n  \"data\": [\n";
  if (!r.header) return {};
  // A line gets its '#' when the newline before it is copied, and the last newline has no line
  // after it. A text of the two lines { and } becomes #{ and #}, with no lone # at the end.
  std::string plain = info_json(*r.dataset, info), out = "#";
  for (std::size_t i = 0; i < plain.size(); ++i) {
    out += plain[i];
    if (plain[i] == '\n' && i + 1 < plain.size()) out += '#';
  }
  return out;
}

const char *content_type(Format format) {
  switch (format) {
    case Format::Binary: return "application/octet-stream";
    case Format::Json: return "application/json";
    default: return "text/csv";
  }
}

}  // namespace

Gateway::Gateway(Upstream &upstream, Catalog &catalog, GatewayOptions options)
    : upstream_(upstream), catalog_(catalog), options_(std::move(options)), server_(std::make_unique<httplib::Server>()) {
  const int workers = options_.max_requests, waiting = options_.max_waiting;
  // httplib calls this when it starts to listen and owns the pool it gets, hence the plain new.
  server_->new_task_queue = [workers, waiting] { return new BoundedPool(workers, waiting); };
  server_->set_read_timeout(options_.read_timeout);
  server_->set_write_timeout(options_.write_timeout);
  // An idle kept-alive connection occupies a worker, so it is dropped after 5 seconds, or sooner
  // with a shorter read timeout: 10 gives 5, 3 gives 3.
  server_->set_keep_alive_timeout(std::min<time_t>(5, options_.read_timeout.count()));
  // GET and HEAD carry no body worth reading.
  server_->set_payload_max_length(4096);
  // CORS as the HAPI standard recommends.
  server_->set_default_headers({{"Access-Control-Allow-Origin", "*"},
                                {"Access-Control-Allow-Methods", "GET, HEAD, OPTIONS"},
                                {"Access-Control-Allow-Headers", "Content-Type"}});
  add_routes();
}

// Defined here because the header just declares httplib::Server, and unique_ptr needs the full
// type to delete it.
Gateway::~Gateway() = default;

int Gateway::bind() {
  // bind_to_any_port returns the port the system chose, while bind_to_port tells just success or
  // failure, so the port asked for is returned in its place.
  if (options_.port == 0) return server_->bind_to_any_port(options_.host);
  return server_->bind_to_port(options_.host, options_.port) ? options_.port : -1;
}

// Blocks the calling thread, so stop() has to come from elsewhere, such as another thread.
bool Gateway::run() { return server_->listen_after_bind(); }

void Gateway::stop() { server_->stop(); }

void Gateway::add_routes() {
  httplib::Server &s = *server_;
  s.set_pre_routing_handler([](const httplib::Request &, httplib::Response &res) {
    // Runs before a route is looked up, so a refused request does not reach the catalog or the
    // telemetry server.
    if (!refusing) return httplib::Server::HandlerResponse::Unhandled;
    send_failure(res, Failure(Status::Internal, "too many requests at once", 503));
    return httplib::Server::HandlerResponse::Handled;
  });
  // Every other failure of HTTP itself (no such endpoint, a request too
  // long) gets a HAPI status body too.
  s.set_error_handler([](const httplib::Request &, httplib::Response &res) {
    // Answers from send_failure() have a body already and must keep it. The rest get their code
    // from the class of the HTTP status, so a 404 carries BadRequest.
    if (!res.body.empty()) return;
    const Status status = res.status >= 500 ? Status::Internal : Status::BadRequest;
    res.set_content(status_json(status, "HTTP status " + std::to_string(res.status)),
                    "application/json");
  });
  s.Get("/hapi", [](const httplib::Request &, httplib::Response &res) { res.set_content(landing_page(), "text/html"); });
  s.Get("/hapi/", [](const httplib::Request &, httplib::Response &res) { res.set_redirect("/hapi", 301); });
  // A trailing slash is sent to the name without it.
  s.Get(R"(/hapi/(about|capabilities|catalog|info|data)/)", [](const httplib::Request &req, httplib::Response &res) {
    std::string target = req.target;
    // The first "/?" is the end of the path: "/hapi/info/?dataset=X" becomes
    // "/hapi/info?dataset=X". Without a query the slash is the last character.
    const auto slash = target.find("/?");
    target.erase(slash == std::string::npos ? target.size() - 1 : slash, 1);
    res.set_redirect(target, 301);
  });
  const auto none = [](const httplib::Request &req) { check_names(query_of(req), {}); };
  s.Get("/hapi/about", answering(upstream_, [this, none](const httplib::Request &req, httplib::Response &res) {
          none(req);
          send_json(res, 200, about_json(upstream_.options().name));
        }));
  s.Get("/hapi/capabilities", answering(upstream_, [none](const httplib::Request &req, httplib::Response &res) {
          none(req);
          send_json(res, 200, capabilities_json());
        }));
  s.Get("/hapi/catalog", answering(upstream_, [this](const httplib::Request &req, httplib::Response &res) {
          const Query q = query_of(req);
          check_names(q, {"depth", "resolve_references"});
          if (const auto depth = query_value(q, "depth"); depth && *depth != "dataset")
            throw Failure(Status::UnsupportedDepth, "\"" + *depth + "\" (only dataset)");
          send_json(res, 200, catalog_json(*catalog_.datasets()));
        }));
  s.Get("/hapi/info", answering(upstream_, [this](const httplib::Request &req, httplib::Response &res) {
          const Query q = query_of(req);
          check_names(q, {"dataset|id", "parameters", "resolve_references"});
          if (const auto r = query_value(q, "resolve_references"); r && *r != "true" && *r != "false")
            throw Failure(Status::UnsupportedResolve, "\"" + *r + "\" (true or false)");
          // Held until the answer is built, so the list stays alive even if another request swaps
          // in a new one meanwhile.
          const Catalog::Snapshot catalog = catalog_.datasets();
          const Dataset &dataset = requested_dataset(q, catalog);
          // A missing "parameters" is passed on as an empty text, the same as one given without a
          // value.
          InfoOptions info{choose_parameters(dataset, query_value(q, "parameters").value_or("")), Status::Ok, {},
                           options_.max_request_days};
          send_json(res, 200, info_json(dataset, info));
        }));
  add_data_route();
  add_page_routes();
  // Answers a browser's CORS preflight; the default headers set in the constructor carry what it
  // asks for, so no body is needed.
  s.Options(R"(/hapi(/.*)?)", [](const httplib::Request &, httplib::Response &res) { res.status = 204; });
  // Nothing else may change the server's state: other methods are refused.
  const auto refuse = [](const httplib::Request &, httplib::Response &res) {
    // HTTP asks for an Allow header with status 405. HEAD has no route of its own, as httplib runs
    // the Get handlers for it.
    res.set_header("Allow", "GET, HEAD, OPTIONS");
    send_failure(res, Failure(Status::BadRequest, "only GET and HEAD", 405));
  };
  s.Post(".*", refuse);
  s.Put(".*", refuse);
  s.Patch(".*", refuse);
  s.Delete(".*", refuse);
}

void Gateway::add_page_routes() {
  // Only the files built in are served; no name reaches the file system.
  const auto serve = [](std::string_view name, httplib::Response &res) {
    for (const PageFile &f : page_files())
      if (f.name == name) {
        res.set_content(f.bytes.data(), f.bytes.size(), std::string(f.type).c_str());
        // A browser may keep the file but must ask again before using it, so a newly built page
        // shows up without delay.
        res.set_header("Cache-Control", "no-cache");
        return;
      }
    // The 404 is given a body of its own, or the error handler would put its general text there.
    res.status = 404;
    res.set_content(status_json(Status::BadRequest, page_files().empty() ? "the page was not built into this brova-hapi"
                                                                          : "no such file of the page"),
                    "application/json");
  };
  server_->Get("/", [serve](const httplib::Request &, httplib::Response &res) { serve("index.html", res); });
  server_->Get(R"(/page/([A-Za-z0-9._-]+))",
               [serve](const httplib::Request &req, httplib::Response &res) { serve(req.matches[1].str(), res); });
}

void Gateway::add_data_route() {
  server_->Get("/hapi/data", answering(upstream_, [this](const httplib::Request &req, httplib::Response &res) {
                 const Catalog::Snapshot catalog = catalog_.datasets();
                 DataRequest request = parse_data_request(query_of(req), catalog, options_.max_request_days);
                 // Shared, because the content provider outlives this handler and httplib stores
                 // it in a std::function, which needs a copyable callable.
                 auto stream = std::make_shared<DataStream>(upstream_, catalog, std::move(request));
                 // Opened before the head is made: a failure here can still become a full error
                 // answer through answering(), and the status found goes into the head.
                 const Status status = stream->open();
                 const Format format = stream->request().format;
                 auto head = std::make_shared<std::string>(data_head(*stream, status, options_.max_request_days));
                 // The records follow as they are read; a failure after the
                 // first byte ends the answer without its last chunk, so that
                 // the client sees it cut off, never as complete.
                 res.set_chunked_content_provider(
                     content_type(format), [stream, head, format](std::size_t, httplib::DataSink &sink) {
                       // The first call sends the head together with the first records. A
                       // moved-from string has no defined content, so clear() makes later calls
                       // start empty.
                       std::string out = std::move(*head);
                       head->clear();
                       bool more = false;
                       try {
                         more = stream->next(out);
                       } catch (const std::exception &e) {
                         std::fprintf(stderr, "brova-hapi: data of %s cut off: %s\n",
                                      stream->request().dataset->id.c_str(), e.what());
                         return false;
                       }
                       if (!more && format == Format::Json) out += "\n  ]\n}\n";
                       // In chunked coding an empty chunk marks the end of the body, so nothing is
                       // written when a call yields no text; httplib then asks again unless done()
                       // was called. The text of the last call goes out before done().
                       if (!out.empty() && !sink.write(out.data(), out.size())) return false;
                       if (!more) sink.done();
                       return true;
                     });
               }));
}

}  // namespace brova::hapi
