/*
 * Turns query-string parameters into the filter, page and report key a view asks for. Every value
 * passes through Param, which caps its length, and each problem becomes a BadRequest.
 */
#include "web/params.h"

#include <optional>

#include "calls/filter_reader.h"

namespace web {

namespace {

// Longer than any number, date or name the page sends.
constexpr std::size_t kMaxParam = 64;

}  // namespace

// An absent parameter gives "" without a length check; a longer value throws with the parameter's
// name.
std::string Param(const http::Request& req, const char* name) {
  if (!req.has_param(name)) return "";
  std::string v = req.get_param_value(name);
  if (v.size() > kMaxParam) throw BadRequest(std::string(name) + " is too long");
  return v;
}

// Parameters named limit or site are reported as absent, so the query string can never set them; a
// FilterError is rethrown as BadRequest with its message.
calls::Filter ReadFilter(const http::Request& req) {
  try {
    return calls::ReadFilter(
        [&req](const std::string& name) -> std::optional<std::string> {
          // The page asks for its own limits, and a site's database has no sites.
          if (name == "limit" || name == "site" || !req.has_param(name)) return std::nullopt;
          return Param(req, name.c_str());
        },
        "");
  } catch (const calls::FilterError& e) {
    throw BadRequest(e.what());
  }
}

std::int64_t ReadPage(const http::Request& req) {
  const std::string p = Param(req, "page");
  if (p.empty()) return 0;
  // At most seven digits, so the largest page is 9999999 and stoll cannot overflow; signs, spaces
  // and "1e3" are refused.
  if (p.size() > 7 || p.find_first_not_of("0123456789") != std::string::npos) {
    throw BadRequest("page wants a number");
  }
  return std::stoll(p);
}

calls::ReportKey ReadKey(const http::Request& req) {
  const std::string by = Param(req, "by");
  // With no `by` the report is keyed by ext.
  auto key = calls::ReportKeyFromText(by.empty() ? "ext" : by);
  if (!key) throw BadRequest("by wants ext, day, month, hour, weekday, co, number or department");
  if (*key == calls::ReportKey::kSite) {
    throw BadRequest(
        "by=site needs the central database: this view reads one site's own call database");
  }
  return *key;
}

}  // namespace web
