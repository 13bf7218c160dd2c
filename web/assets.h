// The page's files, embedded (made from web/assets/ at build time).
#pragma once

namespace web {

extern const char kIndexHtml[];
extern const char kLoginHtml[];
extern const char kAppJs[];
extern const char kStyleCss[];
extern const char kFaviconSvg[];

}  // namespace web
