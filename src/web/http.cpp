/*
 * Looks up and replaces headers, decodes percent escapes and fills in the standard error and
 * redirect replies. Lookup and removal both ignore letter case, so a header set under one spelling
 * replaces the same header under another. The reply builders change a Reply in place and may be
 * called on one that a handler has partly filled: they overwrite its status and body but leave
 * unrelated headers alone.
 */
#include "web/http.h"

#include <algorithm>

#include "platform/text.h"

namespace velmora {

namespace {

// A missing header and one with an empty value look the same to the caller. The view points into
// `headers` and is good only until that list changes.
std::string_view firstValue(const std::vector<HeaderField>& headers, std::string_view name) {
  for (const HeaderField& h : headers) {
    if (equalsIgnoreCase(h.name, name))
      return h.value;
  }
  return {};
}

// Escapes the few characters that matter inside an HTML attribute or text.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        // Each input character is looked at once, so the "&" of an escape is never escaped again:
        // a&b becomes a&amp;b.
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Removes every value of the header.
void removeHeader(Reply& w, std::string_view name) {
  std::erase_if(w.headers, [&](const HeaderField& h) { return equalsIgnoreCase(h.name, name); });
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
  if (s.find('%') == std::string_view::npos &&
      (!plusIsSpace || s.find('+') == std::string_view::npos)) {
    return std::string(s);
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plusIsSpace) {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must lie inside the text: "%4" fails here because 0 + 2 reaches its size of 2.
      // "%41" gets through and gives 4 * 16 + 1 = 65, the letter A.
      if (i + 2 >= s.size())
        return std::nullopt;
      int high = hexDigitValue(s[i + 1]);
      int low = hexDigitValue(s[i + 2]);
      if (high < 0 || low < 0)
        return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      // Skips the digits, so decoded output is not decoded again: "%2541" becomes "%41", not "A".
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string_view Request::header(std::string_view name) const {
  return firstValue(headers, name);
}

std::string_view Reply::header(std::string_view name) const {
  return firstValue(headers, name);
}

void Reply::setHeader(std::string_view name, std::string value) {
  removeHeader(*this, name);
  headers.push_back({std::string(name), std::move(value)});
}

std::string_view statusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 303:
      return "See Other";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 421:
      return "Misdirected Request";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

void httpError(Reply& w, std::string_view message, int status) {
  // A length set for an earlier body would be wrong for the message that replaces it.
  removeHeader(w, "Content-Length");
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.status = status;
  w.body.assign(message);
  w.body += '\n';
}

void notFound(Reply& w) {
  httpError(w, "404 page not found", 404);
}

void redirect(Reply& w, const Request& r, std::string_view url, int status) {
  w.setHeader("Location", std::string(url));
  w.status = status;
  // Methods other than GET and HEAD keep this empty body, and any Content-Type set before stays as
  // it was.
  w.body.clear();
  if (r.method == "GET" || r.method == "HEAD") {
    w.setHeader("Content-Type", "text/html; charset=utf-8");
    // The URL is escaped here because a quote in it would end the attribute; Location above
    // carries it unescaped.
    w.body = "<a href=\"" + htmlEscape(url) + "\">" + std::string(statusText(status)) + "</a>.\n\n";
  }
}

}  // namespace velmora
