/*
 * Turns the result codes and the exit statuses into output, first as JSON arrays in the report and
 * then, unless JSON mode is on, as text on stdout. JSON and plain text walk the same two lists, so
 * an entry added there shows up in both. Registration only binds the flag; the tables are built
 * when the chosen command runs after parsing, and no Session is opened for them.
 */
#include "codes.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "command_line.h"
#include "json.h"
#include "report.h"
#include "result_codes.h"
#include "ui.h"

namespace tarn::cli {

namespace {

int codesCommand(const GlobalOptions & /*global*/, bool markdown) {
    std::vector<std::string> codes;
    for (const ResultCode &code : resultCodes()) {
        // Each element is finished JSON text, so the arrays go into the report with addRaw.
        codes.push_back(JsonObject()
                            .add("name", code.name)
                            .add("value", static_cast<std::int64_t>(code.value))
                            .add("hex", hex32(code.value))
                            .add("meaning", code.meaning)
                            .add("action", code.action)
                            .text());
    }
    std::vector<std::string> statuses;
    for (const ExitStatusInfo &info : exitStatuses()) {
        statuses.push_back(JsonObject()
                               .add("status", std::int64_t{info.status})
                               .add("meaning", info.meaning)
                               .text());
    }
    report().addRaw("codes", jsonArray(codes)).addRaw("exit_statuses", jsonArray(statuses));
    if (ui().json) {
        return EXIT_OK;
    }
    std::string text;
    if (markdown) {
        text = resultCodesMarkdown() + "\n" + exitStatusesMarkdown();
    } else {
        for (const ResultCode &code : resultCodes()) {
            // A row has room for 255 characters with its newline, so a meaning has to stay well
            // below that. Shorter names are padded to 31 columns to line up the meanings.
            char line[256];
            std::snprintf(line, sizeof line, "%s  %-31s %s\n", hex32(code.value).c_str(), code.name,
                          code.meaning);
            text += line;
        }
        text += "\nexit statuses:\n";
        for (const ExitStatusInfo &info : exitStatuses()) {
            text += "  " + std::to_string(info.status) + "  " + info.meaning + "\n";
        }
    }
    return writeOut(stdout, text) ? EXIT_OK : EXIT_OUTPUT_FAILED;
}

} // namespace

void defineCodes(Cli &cli) {
    // Parsing writes the flag after this function has returned, so it lives in shared state that
    // the command's callback keeps alive.
    auto markdown = std::make_shared<bool>(false);
    cli.command<bool>("codes", "list the result codes and exit statuses", markdown,
                      [](const GlobalOptions &global, bool &asMarkdown) {
                          return codesCommand(global, asMarkdown);
                      })
        ->add_flag("--markdown", *markdown, "as the README's Markdown tables");
}

} // namespace tarn::cli
