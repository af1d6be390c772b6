/* The public header as a C99 translation unit: it must compile alone, without warnings. */
#include "quenlo.h"

/* Every declaration is usable from C: take the address of one function of each kind. */
CFilterResult* (*const write_fn)(FilterImpl*, const char*) = quenlo_filter_write_decoded;
CVisionResult* (*const vision_fn)(const char*) = quenlo_parse_vision_generation;
void (*const stops_fn)(FilterOptions*, const char* const*,
                       size_t) = quenlo_filter_options_with_inclusive_stops;
