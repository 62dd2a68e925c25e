#include "raw_http.h"

#include <cctype>
#include <cstdlib>

namespace velmora::test_support {

namespace {

bool sameIgnoreCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool replyComplete(const std::string& bytes, bool head) {
  size_t end = bytes.find("\r\n\r\n");
  if (end == std::string::npos)
    return false;
  if (head)
    return true;
  RawReply r = parseReply(bytes.substr(0, end + 4), true);
  std::string length = r.header("Content-Length");
  if (length.empty())
    return r.status == 204 || r.status == 304;
  return bytes.size() >= end + 4 + std::stoul(length);
}

std::string RawReply::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (sameIgnoreCase(n, name))
      return v;
  }
  return "";
}

bool RawReply::hasHeader(const std::string& name) const {
  for (const auto& h : headers) {
    if (sameIgnoreCase(h.first, name))
      return true;
  }
  return false;
}

RawReply parseReply(const std::string& bytes, bool head) {
  RawReply r;
  size_t end = bytes.find("\r\n\r\n");
  if (end == std::string::npos)
    return r;
  size_t lineEnd = bytes.find("\r\n");
  std::string statusLine = bytes.substr(0, lineEnd);
  size_t space = statusLine.find(' ');
  if (space == std::string::npos)
    return r;
  r.status = std::atoi(statusLine.c_str() + space + 1);
  size_t pos = lineEnd + 2;
  while (pos < end) {
    size_t next = bytes.find("\r\n", pos);
    std::string line = bytes.substr(pos, next - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ')
        value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
    }
    pos = next + 2;
  }
  if (!head) {
    std::string rest = bytes.substr(end + 4);
    std::string length = r.header("Content-Length");
    r.body = length.empty() ? rest : rest.substr(0, std::stoul(length));
  }
  r.ok = true;
  return r;
}

RawReply rawExchange(uint16_t port, const std::string& request, std::chrono::milliseconds timeout) {
  return parseReply(rawBytes(port, request, timeout), request.rfind("HEAD ", 0) == 0);
}

}  // namespace velmora::test_support
