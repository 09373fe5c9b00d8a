/*
 * Turns events of a bulk read into CSV, binary or JSON records, appended to the caller's string.
 * record writes the time and hands the event to the method for its format, which walks the chosen
 * parameters; column i of the event belongs to parameters_[i]. Numbers go through each_value,
 * which settles status, type and missing values in one place, so the formats differ only in the
 * callbacks they pass. Text goes through text_of instead.
 */
#include "records.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace brova::hapi {

namespace {

// HAPI binary is little-endian whatever the machine.
template <class T>
void append_le(std::string &out, T v) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &v, sizeof(T));
  if constexpr (std::endian::native == std::endian::big) std::reverse(bytes, bytes + sizeof(T));
  out.append(bytes, sizeof(T));
}

void append_int(std::string &out, std::int32_t v) {
  char buf[16];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Calls number(double) or integer(int32) for each of the parameter's
// values in event column i, fill where the event has none.
template <class OnDouble, class OnInteger>
void each_value(const Event &e, std::size_t i, const Parameter &p, OnDouble number, OnInteger integer) {
  const bool ok = e.status(i) == 0;
  // A failed item counts as having no values and a short one is topped up, so a parameter takes
  // the same number of columns in every record. With size 3 and length 2, the first two values are
  // read and the third is fill; a length above the size is cut to it.
  const int have = ok ? std::clamp(e.length(i), 0, p.size) : 0;
  switch (p.type) {
    case Type::I4: {
      const auto v = ok ? e.values<std::int32_t>(i) : std::span<const std::int32_t>();
      for (int j = 0; j < p.size; ++j) integer(j < have ? v[static_cast<std::size_t>(j)] : INTEGER_FILL);
      break;
    }
    case Type::R4: {
      // Floats are widened to double, so in binary an R4 value takes eight bytes, and it shares
      // the double fill.
      const auto v = ok ? e.values<float>(i) : std::span<const float>();
      for (int j = 0; j < p.size; ++j) number(j < have ? static_cast<double>(v[static_cast<std::size_t>(j)]) : DOUBLE_FILL);
      break;
    }
    default: {
      const auto v = ok ? e.values<double>(i) : std::span<const double>();
      for (int j = 0; j < p.size; ++j) number(j < have ? v[static_cast<std::size_t>(j)] : DOUBLE_FILL);
      break;
    }
  }
}

// The event's text, empty when the item failed for it.
std::string_view text_of(const Event &e, std::size_t i) { return e.status(i) == 0 ? e.text(i) : std::string_view(); }

void append_csv_text(std::string &out, std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += text;
    return;
  }
  // Quotes inside the text are doubled: a"b becomes "a""b".
  out += '"';
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace

void append_double(std::string &out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  char buf[32];
  // The shortest form of a double takes at most 24 characters, so buf has room and the error code
  // can be left unread.
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

RecordWriter::RecordWriter(const Dataset &dataset, const std::vector<std::size_t> &chosen, Format format)
    : format_(format) {
  // These are pointers into the dataset, not copies, so the dataset must outlive the writer and
  // its parameters vector must not change meanwhile.
  for (const std::size_t i : chosen) parameters_.push_back(&dataset.parameters[i]);
}

void RecordWriter::record(const Event &e, Time t, std::string &out) {
  char time[ISOTIME_LENGTH];
  format_isotime(t, time);
  switch (format_) {
    case Format::Csv:
      out.append(time, ISOTIME_LENGTH);
      csv(e, out);
      out += '\n';
      break;
    case Format::Binary:
      out.append(time, ISOTIME_LENGTH);
      binary(e, out);
      break;
    case Format::Json:
      // The separator goes before a record because the writer cannot tell which one is the last;
      // the brackets around all records are left to the caller. first_ is not reset, so each JSON
      // array needs a new writer.
      out += first_ ? "[\"" : ",\n[\"";
      out.append(time, ISOTIME_LENGTH);
      out += '"';
      json(e, out);
      out += ']';
      break;
  }
  first_ = false;
}

void RecordWriter::csv(const Event &e, std::string &out) const {
  for (std::size_t i = 0; i < parameters_.size(); ++i) {
    const Parameter &p = *parameters_[i];
    if (p.is_text()) {
      out += ',';
      append_csv_text(out, text_of(e, i));
      continue;
    }
    each_value(
        e, i, p,
        [&](double v) {
          out += ',';
          append_double(out, v);
        },
        [&](std::int32_t v) {
          out += ',';
          append_int(out, v);
        });
  }
}

void RecordWriter::binary(const Event &e, std::string &out) const {
  for (std::size_t i = 0; i < parameters_.size(); ++i) {
    const Parameter &p = *parameters_[i];
    if (p.is_text()) {
      // Text fills exactly p.length bytes: at length 5, abc is followed by two NULs and abcde by
      // none, so a reader must go by the width and not look for a terminator.
      const std::string_view text = text_of(e, i).substr(0, static_cast<std::size_t>(p.length));
      out += text;
      out.append(static_cast<std::size_t>(p.length) - text.size(), '\0');
      continue;
    }
    each_value(
        e, i, p, [&](double v) { append_le(out, v); }, [&](std::int32_t v) { append_le(out, v); });
  }
}

void RecordWriter::json(const Event &e, std::string &out) const {
  for (std::size_t i = 0; i < parameters_.size(); ++i) {
    const Parameter &p = *parameters_[i];
    out += ',';
    if (p.is_text()) {
      append_json_string(out, text_of(e, i));
      continue;
    }
    if (p.size > 1) out += '[';
    bool first = true;
    const auto separate = [&] {
      if (!first) out += ',';
      first = false;
    };
    each_value(
        e, i, p,
        [&](double v) {
          separate();
          // JSON has no NaN or infinity.
          if (std::isfinite(v))
            append_double(out, v);
          else
            out += "null";
        },
        [&](std::int32_t v) {
          separate();
          append_int(out, v);
        });
    if (p.size > 1) out += ']';
  }
}

}  // namespace brova::hapi
