// Forwarding of the library's log records to Python's `logging`.
#pragma once

namespace quenlo::python {

// Installs the sink (once per process; later calls only count). Each record goes to the logger
// named by its target with "::" replaced by "." ("tarvex_quenlo.parsing.filter"), and only when
// that logger is enabled for the record's level, so disabled records are never formatted.
void install_logging_sink();
// Undoes one install; the sink goes away with the last one.
void release_logging_sink();

} // namespace quenlo::python
