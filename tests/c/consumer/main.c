/* Parses a vision generation through an installed libquenlo. */
#include <quenlo.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  CVisionResult* r =
      quenlo_parse_vision_generation("[visual_element]\ntype: table\n[/visual_element]");
  /* Passes only when a result exists, holding exactly one segment whose element type is "table";
     `r->result` is checked before any field is read. */
  int ok = r->result != NULL && r->result->segments_len == 1 &&
           strcmp(r->result->segments[0].element->type, "table") == 0;
  /* The record is freed before the outcome is printed. */
  quenlo_vision_generation_free(r);
  puts(ok ? "ok" : "unexpected result");
  return ok ? 0 : 1;
}
