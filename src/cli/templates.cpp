// `quenlo templates`: lists the built-in templates, or prints one exactly as embedded.
#include <string>

#include "cli/command.h"
#include "request/builtin_templates.h"

namespace quenlo::cli {

namespace {

// Without ID, writes every built-in id followed by a newline. With ID, writes that template
// unchanged.
int run_templates(const Args& args) {
  const auto id = args.positional("ID");
  if (!id) {
    std::string out;
    for (const auto& info : request::builtin_templates()) {
      out += info.id;
      out += '\n';
    }
    write_output(out);
    return 0;
  }
  const auto which = request::find_builtin_template(*id);
  // An unknown id is a UsageError, so the message gets the pointer to this command's help and the
  // exit status is EXIT_USAGE.
  if (!which) throw UsageError("unknown template id '" + *id + "'");
  write_output(request::builtin_template(*which));
  return 0;
}

const bool registered = register_command({
    .name = "templates",
    .summary = "list the built-in templates, or print one",
    .details = "Without ID, prints the id of every built-in template, one a line: the Jinja "
               "templates by the template_id that selects them, the two Liquid templates as "
               "vrl3-liquid and vrl4-liquid. With ID, prints that template exactly as embedded.",
    .flags = {},
    .positionals = {{"ID", "the id of one template"}},
    .run = run_templates,
});

} // namespace
} // namespace quenlo::cli
