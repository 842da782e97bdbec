// On-Demand reading helpers: see read.h.
#include "json/read.h"

#include <algorithm>
#include <cstring>

#include "util/text.h"

namespace feed::json {
namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimBlanks(std::string_view t) {
  while (!t.empty() && blank(t.back())) t.remove_suffix(1);
  return t;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// A buffer grown past what is kept, and more than twice what the text at hand needs: sizing it
// again costs one allocation, keeping it would hold its memory until the next outsized message.
// Texts of similar size in a row keep their buffer.
bool outsized(std::size_t capacity, std::size_t needed) {
  return capacity > Reader::kKeptCapacity && capacity / 2 > needed;
}

}  // namespace

simdjson::error_code Reader::open(std::string_view text, std::size_t capacity, od::document& doc) {
  // The previous document is dead from here, so its buffers may go.
  if (outsized(parser_.capacity(), text.size())) parser_ = od::parser();
  if (outsized(scratch_.capacity(), text.size() + simdjson::SIMDJSON_PADDING))
    std::string().swap(scratch_);
  std::string_view in = text;
  if (capacity < text.size() + simdjson::SIMDJSON_PADDING) {
    scratch_.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    scratch_.assign(text);
    in = scratch_;
    capacity = scratch_.capacity();
  }
  auto err = parser_.iterate(in.data(), in.size(), capacity).get(doc);
  if (err == simdjson::UTF8_ERROR) {
    std::string repaired;
    repairUtf8(text, repaired);
    scratch_.swap(repaired);
    scratch_.reserve(scratch_.size() + simdjson::SIMDJSON_PADDING);
    in = scratch_;
    err = parser_.iterate(in.data(), in.size(), scratch_.capacity()).get(doc);
  }
  return err;
}

bool numberToken(std::string_view t) {
  t = trimBlanks(t);
  std::size_t i = 0, n = t.size();
  if (i < n && t[i] == '-') ++i;
  if (i >= n) return false;
  if (t[i] == '0') {
    ++i;
  } else if (digit(t[i])) {
    while (i < n && digit(t[i])) ++i;
  } else {
    return false;
  }
  if (i < n && t[i] == '.') {
    ++i;
    if (i >= n || !digit(t[i])) return false;
    while (i < n && digit(t[i])) ++i;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (i >= n || !digit(t[i])) return false;
    while (i < n && digit(t[i])) ++i;
  }
  return i == n;
}

simdjson::error_code skip(od::value v) {
  od::json_type type;
  if (auto err = v.type().get(type)) return err;
  switch (type) {
    case od::json_type::object: {
      od::object obj;
      if (auto err = v.get_object().get(obj)) return err;
      for (auto member : obj) {
        od::field f;
        if (auto err = std::move(member).get(f)) return err;
        std::string_view key;
        if (auto err = f.unescaped_key().get(key)) return err;
        if (auto err = skip(f.value())) return err;
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::array: {
      od::array arr;
      if (auto err = v.get_array().get(arr)) return err;
      for (auto element : arr) {
        od::value el;
        if (auto err = std::move(element).get(el)) return err;
        if (auto err = skip(el)) return err;
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::string:
      // Escapes are the only thing stage one leaves unchecked inside a string. The string is
      // consumed either way: the iterator would step over an unread one followed by a colon as
      // if it were a key, and count brackets from there without checking the rest.
      if (std::string_view t = v.raw_json_token(); std::memchr(t.data(), '\\', t.size())) {
        return v.get_string().error();
      }
      return v.get_raw_json_string().error();
    case od::json_type::number:
      return numberToken(v.raw_json_token()) ? simdjson::SUCCESS : simdjson::NUMBER_ERROR;
    case od::json_type::boolean:
      return v.get_bool().error();
    case od::json_type::null: {
      bool isNull = false;
      if (auto err = v.is_null().get(isNull)) return err;
      return isNull ? simdjson::SUCCESS : simdjson::N_ATOM_ERROR;
    }
  }
  return simdjson::TAPE_ERROR;
}

simdjson::error_code rawValue(od::value v, std::string_view& out) {
  const std::string_view token = v.raw_json_token();  // runs on to the next token
  od::json_type type;
  if (auto err = v.type().get(type)) return err;
  if (auto err = skip(v)) return err;
  if (type != od::json_type::object && type != od::json_type::array) {
    out = trimBlanks(token);
    return simdjson::SUCCESS;
  }
  // Once skip has walked a container, the iterator stands on the token after its closer.
  const char* end = nullptr;
  if (auto err = v.current_location().get(end)) return err;
  out = trimBlanks(std::string_view(token.data(), static_cast<std::size_t>(end - token.data())));
  return simdjson::SUCCESS;
}

Got rootObject(od::document& doc, od::object& obj) {
  od::json_type type;
  if (doc.type().get(type)) return Got::malformed;
  if (type != od::json_type::object) return Got::wrongType;
  return doc.get_object().get(obj) ? Got::malformed : Got::ok;
}

Got escapedText(od::value v, std::string_view& out) {
  if (v.get_string().get(out) == simdjson::SUCCESS) return Got::ok;
  return nullOrWrong(v);
}

Got nullOrWrong(od::value v) {
  bool isNull = false;
  if (v.is_null().get(isNull) == simdjson::SUCCESS && isNull) return Got::ok;
  return skip(v) ? Got::malformed : Got::wrongType;
}

Got boolean(od::value v, bool& out) {
  if (v.get_bool().get(out) == simdjson::SUCCESS) return Got::ok;
  return nullOrWrong(v);
}

std::size_t firstValueEnd(std::string_view t) {
  std::size_t i = 0, n = t.size();
  while (i < n && blank(t[i])) ++i;
  if (i >= n) return n;
  auto skipString = [&] {  // from the opening quote to just past the closing one
    for (++i; i < n; ++i) {
      if (t[i] == '\\')
        ++i;
      else if (t[i] == '"')
        return ++i, void();
    }
  };
  char c = t[i];
  if (c == '"') {
    skipString();
    return std::min(i, n);
  }
  if (c != '{' && c != '[') {
    while (i < n && !blank(t[i]) && std::strchr(",:{}[]\"", t[i]) == nullptr) ++i;
    return i;
  }
  int depth = 0;
  while (i < n) {
    c = t[i];
    if (c == '"') {
      skipString();
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return n;
}

void repairUtf8(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size() + 16);
  for (std::size_t i = 0; i < in.size();) {
    char32_t cp;
    int n = decodeUtf8(in, i, cp);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(in.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    }
  }
}

}  // namespace feed::json
