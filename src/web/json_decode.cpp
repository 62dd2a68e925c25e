#include "web/json_decode.h"

#include <boost/json.hpp>
#include <new>

#include "platform/secure_zero.h"
#include "platform/text.h"
#include "web/http.h"

namespace velmora {

namespace {

// The decoder's memory, zeroed as it is given back: a body may carry a router password, and
// the parser copies its strings more than once on the way to the value. Like the library's own
// default it ignores the alignment asked for: the standard one is all the library needs, and it
// does not always name the same alignment when it frees a block as when it took it.
class WipingResource : public boost::json::memory_resource {
  void* do_allocate(size_t size, size_t) override { return ::operator new(size); }
  void do_deallocate(void* p, size_t size, size_t) override {
    secureZero(p, size);
    ::operator delete(p);
  }
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }
};

std::optional<boost::json::value> firstValue(std::string_view body) {
  boost::json::parse_options options;
  options.max_depth = 10000;  // deep but valid bodies still decode
  options.allow_invalid_utf8 = true;
  static WipingResource wiping;  // holds no state
  boost::json::storage_ptr storage(&wiping);
  boost::json::stream_parser parser(storage, options);
  parser.reset(storage);
  boost::system::error_code ec;
  parser.write_some(body.data(), body.size(), ec);  // stops after the first complete value
  if (ec)
    return std::nullopt;
  if (!parser.done()) {
    parser.finish(ec);  // a number at the very end is complete only now
    if (ec)
      return std::nullopt;
  }
  return parser.release();
}

}  // namespace

std::optional<std::vector<std::string>> decodeTextFields(
    std::string_view body, const std::vector<std::string_view>& names) {
  std::optional<boost::json::value> value = firstValue(body);
  if (!value)
    return std::nullopt;
  std::vector<std::string> fields(names.size());
  if (value->is_null())
    return fields;
  if (!value->is_object())
    return std::nullopt;
  bool typeError = false;
  for (const auto& member : value->get_object()) {
    std::string_view key = member.key();
    size_t field = names.size();
    for (size_t i = 0; i < names.size() && field == names.size(); ++i) {
      if (names[i] == key)
        field = i;
    }
    for (size_t i = 0; i < names.size() && field == names.size(); ++i) {
      if (equalsIgnoreCase(names[i], key))
        field = i;
    }
    if (field == names.size())
      continue;
    const boost::json::value& v = member.value();
    if (v.is_string()) {
      fields[field] = v.get_string();
    } else if (!v.is_null()) {
      typeError = true;  // the rest is still read, but the decoding has failed
    }
  }
  if (typeError)
    return std::nullopt;
  return fields;
}

}  // namespace velmora
