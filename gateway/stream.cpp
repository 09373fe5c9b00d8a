#include "stream.h"

namespace brova::hapi {

DataStream::DataStream(Upstream &upstream, Catalog::Snapshot catalog, DataRequest request)
    : upstream_(upstream),
      catalog_(std::move(catalog)),
      request_(std::move(request)),
      writer_(*request_.dataset, request_.chosen, request_.format) {}

Status DataStream::open() {
  const Dataset &dataset = *request_.dataset;
  lease_.emplace(upstream_.open(dataset.domain));
  std::vector<Item> items;
  for (const std::size_t i : request_.chosen) items.push_back(dataset.parameters[i].item());
  try {
    // The server's range holds both ends; a millisecond more before the
    // start keeps an event whose UR8 lies a rounding below it, and
    // HalfOpenRange::contains makes the range half-open again.
    lease_->connection().select_time_range(to_ur8(request_.range.start - std::chrono::milliseconds(1)),
                                           to_ur8(request_.range.stop));
    reader_.emplace(lease_->connection().reader(items));
    it_ = reader_->begin();
  } catch (const ServerError &e) {
    if (e.status() != ServerStatus::NoDataInRange) throw upstream_.failure(e);
    done_ = true;
    return Status::NoData;
  } catch (const std::exception &e) {
    throw upstream_.failure(e);
  }
  while (!at_end() && (*it_).time() < request_.range.start) advance();
  if (at_end() || !request_.range.contains((*it_).time())) {
    done_ = true;
    return Status::NoData;
  }
  return Status::Ok;
}

void DataStream::advance() {
  try {
    ++it_;
  } catch (const std::exception &e) {
    throw upstream_.failure(e);
  }
}

bool DataStream::next(std::string &out) {
  while (!done_ && out.size() < FLUSH_BYTES) {
    if (at_end()) {
      done_ = true;
      break;
    }
    const Event e = *it_;
    const Time t = e.time();
    // Events come in time order: the first at or after the stop ends the range.
    if (!request_.range.contains(t)) {
      done_ = true;
      break;
    }
    writer_.record(e, t, out);
    advance();
  }
  return !done_;
}

}  // namespace brova::hapi
