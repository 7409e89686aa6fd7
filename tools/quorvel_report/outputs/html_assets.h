// The style and the script of the report's pages (html_output.cpp), which
// draw a run's page and a fleet's from the JSON embedded in them.
#ifndef QUORVEL_REPORT_HTML_ASSETS_H
#define QUORVEL_REPORT_HTML_ASSETS_H

namespace quorvel_report
{

extern const char *const kPageStyle;
extern const char *const kPageScript;

} // namespace quorvel_report

#endif
