/* Drives the whole C interface from C: options, filters, results, vision parsing, NULL arguments
 * and release of every record. Run under AddressSanitizer with leak detection, it also checks that
 * every tree is freed completely and that no array is read past its count. */
#include <quenlo.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Counts failed checks across all tests. A check never stops a test, so every test runs to the
   end, and main turns a nonzero count into a failing exit status. */
static int failures = 0;

/* Records a failure and carries on. The do/while(0) wrapper makes the macro one statement, so it
   can follow an unbraced if, as in test_vision and test_options. */
#define CHECK(cond)                                                                                \
  do {                                                                                             \
    if (!(cond)) {                                                                                 \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                     \
      ++failures;                                                                                  \
    }                                                                                              \
  } while (0)

/* Each argument is evaluated once into a_ and e_, so an expression with side effects runs once. A
   NULL actual counts as a failure instead of reaching strcmp. The expected text must not be NULL. */
#define CHECK_STR(actual, expected)                                                                \
  do {                                                                                             \
    const char* a_ = (actual);                                                                     \
    const char* e_ = (expected);                                                                   \
    if (a_ == NULL || strcmp(a_, e_) != 0) {                                                       \
      fprintf(stderr, "%s:%d: %s is \"%s\", expected \"%s\"\n", __FILE__, __LINE__, #actual,       \
              a_ ? a_ : "(null)", e_);                                                             \
      ++failures;                                                                                  \
    }                                                                                              \
  } while (0)

/* ---- helpers: run a stream and keep every result ----------------------------------------------
 */

#define MAX_RESULTS 32

/* Holds the results of one stream so they can be read after the filter is freed. content and
   reasoning are the concatenation of all result strings, capped by append at 511 bytes plus the
   NUL. */
typedef struct Stream {
  CFilterResult* results[MAX_RESULTS];
  size_t count;
  char content[512];
  char reasoning[512];
} Stream;

/* Needs a 512-byte buffer that already holds a NUL-terminated string. strncat copies at most 511 -
   strlen bytes and then a NUL. For example, a buffer holding 500 bytes takes 11 bytes of a 20-byte
   text. A NULL text, which results use for an absent string, is skipped. */
static void append(char* buffer, const char* text) {
  if (text != NULL) strncat(buffer, text, 511 - strlen(buffer));
}

/* Every result the stream produces passes through here: it must exist, and no test stream here may
   yield an error. */
static void keep(Stream* s, CFilterResult* r) {
  CHECK(r != NULL);
  if (r == NULL) return;
  /* Comparing the two NULL tests with != is an exclusive or: exactly one of result and error must
     be set. */
  CHECK((r->result == NULL) != (r->error == NULL));
  CHECK(r->error == NULL);
  if (r->result != NULL) {
    append(s->content, r->result->content);
    append(s->reasoning, r->result->reasoning);
  }
  /* Results past MAX_RESULTS are freed at once, so the leak checker still sees them released.
     Their text has already been appended, but citation_at cannot reach their citations. */
  if (s->count < MAX_RESULTS)
    s->results[s->count++] = r;
  else
    quenlo_aggregated_result_free(r);
}

/* Writes the tokens (NULL-terminated list), flushes, and frees the filter before returning, so
 * every check on the kept results also checks that results outlive their filter. */
static void run_stream(Stream* s, const FilterOptions* options, const char* const* tokens) {
  /* Zeroing sets count to 0 and makes both buffers empty strings, which append relies on. It frees
     nothing, so a reused Stream must go through free_stream first, or its earlier results leak. */
  memset(s, 0, sizeof *s);
  /* options may be NULL, as in the pass-through case at the end of test_options. If the filter
     came back NULL, each write would return NULL and keep would record it as a failure. */
  FilterImpl* filter = quenlo_filter_new(options);
  CHECK(filter != NULL);
  /* The token list ends at a NULL pointer, so this helper can never write a NULL token.
     test_null_arguments drives that case by hand. */
  for (; *tokens != NULL; ++tokens)
    keep(s, quenlo_filter_write_decoded(filter, *tokens));
  /* The flush result is kept like a written token's result, so anything it returns also reaches
     content and reasoning. */
  keep(s, quenlo_filter_flush_partials(filter));
  quenlo_filter_free(filter);
}

/* Releases every kept result and resets count. The text buffers are left as they are, because
   run_stream clears them on its next use. */
static void free_stream(Stream* s) {
  for (size_t i = 0; i < s->count; ++i)
    quenlo_aggregated_result_free(s->results[i]);
  /* With count at 0, a second free_stream on the same Stream does nothing. */
  s->count = 0;
}

/* The citations of all results of a stream, in order. */
static const CFilterCitation* citation_at(const Stream* s, size_t n) {
  /* Treats the citations of all results as one list. It subtracts each result's citations_len from
     n until n falls inside one result. For example, with results holding 1, 0 and 2 citations, n =
     2 becomes 1 after the first, stays 1 after the second, and returns citations[1] of the third. */
  for (size_t i = 0; i < s->count; ++i) {
    const CFilterAggregatedResult* a = s->results[i]->result;
    if (a == NULL) continue;
    if (n < a->citations_len) return &a->citations[n];
    n -= a->citations_len;
  }
  /* NULL past the last citation. test_format_stream uses this to assert that there are exactly
     four citations. */
  return NULL;
}

/* True only for a result with no error whose strings are all NULL and whose lists are NULL with
   zero counts. An error result gives 0 because a is NULL. */
static int is_empty_result(const CFilterResult* r) {
  const CFilterAggregatedResult* a = r->result;
  return a != NULL && a->content == NULL && a->reasoning == NULL && a->tool_calls == NULL &&
         a->tool_calls_len == 0 && a->citations == NULL && a->citations_len == 0 &&
         a->search_queries == NULL && a->search_queries_len == 0;
}

/* ---- filter tests ------------------------------------------------------------------------------
 */

static void test_null_arguments(void) {
  /* Every options function ignores a NULL handle. */
  const char* stops[] = {"x"};
  /* Each release and setter here gets a NULL handle and must return without touching memory. Under
     AddressSanitizer any read through it would end the run. */
  quenlo_filter_options_free(NULL);
  quenlo_filter_options_vrl3(NULL);
  quenlo_filter_options_vrl4(NULL);
  quenlo_filter_options_vrl5(NULL);
  quenlo_filter_options_handle_rag(NULL);
  quenlo_filter_options_handle_multi_hop(NULL);
  quenlo_filter_options_handle_search_query(NULL);
  quenlo_filter_options_start_in_answer(NULL);
  quenlo_filter_options_stream_non_grounded_answer(NULL);
  quenlo_filter_options_stream_processed_params(NULL);
  quenlo_filter_options_stream_tool_actions(NULL);
  quenlo_filter_options_with_left_trimmed(NULL);
  quenlo_filter_options_with_right_trimmed(NULL);
  quenlo_filter_options_with_chunk_size(NULL, 4);
  quenlo_filter_options_with_inclusive_stops(NULL, stops, 1);
  quenlo_filter_options_with_exclusive_stops(NULL, stops, 1);
  quenlo_filter_options_remove_token(NULL, "x");
  quenlo_filter_options_xelt_decode_xml_text(NULL, true);
  quenlo_filter_options_xelt_nested_xml(NULL, true);
  quenlo_filter_free(NULL);
  quenlo_aggregated_result_free(NULL);
  quenlo_vision_generation_free(NULL);
  /* Writing to or flushing a NULL filter returns NULL, not a result that carries an error. */
  CHECK(quenlo_filter_write_decoded(NULL, "x") == NULL);
  CHECK(quenlo_filter_flush_partials(NULL) == NULL);

  /* A NULL token returns NULL and leaves the filter as it was: "Hel" + NULL + "lo" reads "Hello".
   */
  FilterOptions* options = quenlo_filter_options_new();
  quenlo_filter_options_start_in_answer(options);
  FilterImpl* filter = quenlo_filter_new(options);
  /* The options are freed before the filter is used, so the filter must not depend on them after
     quenlo_filter_new. */
  quenlo_filter_options_free(options);
  /* The Stream is driven by hand here, because run_stream stops at the first NULL token and so
     cannot pass one. */
  Stream s;
  memset(&s, 0, sizeof s);
  keep(&s, quenlo_filter_write_decoded(filter, "Hel"));
  /* The NULL return is checked directly rather than through keep, which would count a NULL result
     as a failure. */
  CHECK(quenlo_filter_write_decoded(filter, NULL) == NULL);
  keep(&s, quenlo_filter_write_decoded(filter, "lo"));
  keep(&s, quenlo_filter_flush_partials(filter));
  quenlo_filter_free(filter);
  CHECK_STR(s.content, "Hello");
  free_stream(&s);

  /* NULL stops and a NULL token are no-ops: the stop set before still applies. */
  options = quenlo_filter_options_new();
  const char* end[] = {"END"};
  quenlo_filter_options_with_exclusive_stops(options, end, 1);
  /* A NULL list with count 0 leaves the earlier "END" stop in place. Contrast the non-NULL list
     with count 0 in test_options, which clears the stops. */
  quenlo_filter_options_with_exclusive_stops(options, NULL, 0);
  quenlo_filter_options_remove_token(options, NULL);
  const char* tokens[] = {"a END b", NULL};
  run_stream(&s, options, tokens);
  /* With an exclusive stop, the text before the stop is kept and the stop and everything after it
     are dropped: "a END b" gives "a ". */
  CHECK_STR(s.content, "a ");
  free_stream(&s);
  quenlo_filter_options_free(options);
}

static void test_format_stream(void) {
  /* Reasoning and answer with citations, the tags split across tokens; the filter is freed before
   * the results are read. */
  FilterOptions* options = quenlo_filter_options_new();
  quenlo_filter_options_vrl4(options);
  /* The special tokens and one citation are split across token boundaries ("<|START_RESP" +
     "ONSE|>", "wor" + "ld</co: ..."). The filter must therefore hold partial tags until they
     complete. */
  const char* tokens[] = {"<|START_THINKING|>think <co>a</co: 0:[1]>",
                          "<|END_THINKING|><|START_RESP",
                          "ONSE|>Hello <co>wor",
                          "ld</co: 0:[1,2]>! <co>x</co: >",
                          " <co>\xC3\xA9</co: 3:[]>",
                          "<|END_RESPONSE|>",
                          NULL};
  Stream s;
  run_stream(&s, options, tokens);
  quenlo_filter_options_free(options);
  /* The <co> tags are removed and the cited text stays in place. */
  CHECK_STR(s.reasoning, "think a");
  CHECK_STR(s.content, "Hello world! x \xC3\xA9");

  const CFilterCitation* c = citation_at(&s, 0);
  CHECK(c != NULL);
  if (c != NULL) {
    CHECK(c->is_thinking);
    /* In "think a", the prefix "think " is 6 characters, so "a" spans 6 to 7 (end exclusive)
       within the reasoning text. */
    CHECK(c->start_index == 6 && c->end_index == 7);
    CHECK_STR(c->text, "a");
    /* "0:[1]" gives tool_call_index 0 and the result indices [1]. */
    CHECK(c->sources_len == 1 && c->sources[0].tool_call_index == 0);
    CHECK(c->sources[0].tool_result_indices_len == 1 && c->sources[0].tool_result_indices[0] == 1);
  }
  c = citation_at(&s, 1);
  CHECK(c != NULL);
  if (c != NULL) {
    CHECK(!c->is_thinking);
    /* "Hello " is 6 characters, so "world" spans 6 to 11. The positions count from the start of
       the answer text, not the reasoning. */
    CHECK(c->start_index == 6 && c->end_index == 11);
    CHECK_STR(c->text, "world");
    CHECK(c->sources_len == 1 && c->sources[0].tool_result_indices_len == 2);
    /* The second element is indexed only once two are known to be there, so the array is never
       read past its count. */
    if (c->sources_len == 1 && c->sources[0].tool_result_indices_len == 2) {
      CHECK(c->sources[0].tool_result_indices[0] == 1 && c->sources[0].tool_result_indices[1] == 2);
    }
  }
  /* A citation without sources: NULL array, count 0. */
  c = citation_at(&s, 2);
  CHECK(c != NULL);
  if (c != NULL) {
    CHECK_STR(c->text, "x");
    /* "</co: >" names no source, so the citation has a NULL sources array and a zero count. */
    CHECK(c->sources == NULL && c->sources_len == 0);
  }
  /* A source without result indices: NULL array, count 0; positions count characters. */
  c = citation_at(&s, 3);
  CHECK(c != NULL);
  if (c != NULL) {
    /* "Hello world! x " is 15 characters. The two-byte character that follows therefore spans 15
       to 16; counting in bytes would have given 15 to 17. */
    CHECK(c->start_index == 15 && c->end_index == 16);
    CHECK(c->sources_len == 1);
    if (c->sources_len == 1) {
      /* "3:[]" gives tool call 3 with an empty index list, stored as NULL with count 0. */
      CHECK(c->sources[0].tool_call_index == 3);
      CHECK(c->sources[0].tool_result_indices == NULL &&
            c->sources[0].tool_result_indices_len == 0);
    }
  }
  CHECK(citation_at(&s, 4) == NULL);

  /* The token that only starts a special token gives an empty result: NULL strings, NULL lists. */
  CHECK(s.count >= 2 && is_empty_result(s.results[1]));
  free_stream(&s);
}

static void test_options(void) {
  Stream s;
  /* The options may be released right after the filter is made. */
  FilterOptions* options = quenlo_filter_options_new();
  quenlo_filter_options_start_in_answer(options);
  FilterImpl* filter = quenlo_filter_new(options);
  quenlo_filter_options_free(options);
  /* A single write already returns its text, with no flush needed, when the filter starts in the
     answer. */
  CFilterResult* r = quenlo_filter_write_decoded(filter, "still works");
  CHECK(r != NULL && r->result != NULL);
  if (r != NULL && r->result != NULL) CHECK_STR(r->result->content, "still works");
  /* This result was never handed to keep, so it is freed here directly. */
  quenlo_aggregated_result_free(r);
  quenlo_filter_free(filter);

  /* A second call of a stop setter replaces the first list. */
  const char* first[] = {"STOP1"};
  const char* second[] = {"END", "FIN"};
  /* "EN" + "D c" splits the stop "END" across two tokens. With inclusive stops, the expected
     content keeps "END", drops " c", and shows STOP1 as plain text because the first list was
     replaced. */
  const char* tokens[] = {"a STOP1 b EN", "D c", NULL};
  options = quenlo_filter_options_new();
  quenlo_filter_options_with_inclusive_stops(options, first, 1);
  quenlo_filter_options_with_inclusive_stops(options, second, 2);
  run_stream(&s, options, tokens);
  CHECK_STR(s.content, "a STOP1 b END");
  free_stream(&s);
  quenlo_filter_options_free(options);

  options = quenlo_filter_options_new();
  quenlo_filter_options_with_exclusive_stops(options, second, 2);
  run_stream(&s, options, tokens);
  /* The same tokens with exclusive stops: "END" and everything after it are dropped. */
  CHECK_STR(s.content, "a STOP1 b ");
  free_stream(&s);
  /* A NULL element is skipped; the other stops apply. */
  const char* with_null[] = {NULL, "STOP1"};
  /* This call replaces {"END", "FIN"}. STOP1 now cuts the text at its first occurrence. */
  quenlo_filter_options_with_exclusive_stops(options, with_null, 2);
  run_stream(&s, options, tokens);
  CHECK_STR(s.content, "a ");
  free_stream(&s);
  /* Count 0 sets an empty list. */
  quenlo_filter_options_with_exclusive_stops(options, second, 0);
  run_stream(&s, options, tokens);
  CHECK_STR(s.content, "a STOP1 b END c");
  free_stream(&s);
  quenlo_filter_options_free(options);

  /* Removing a token that is not there changes nothing; removing one that is makes it text. */
  const char* answer[] = {"<|START_RESPONSE|>hi<|END_RESPONSE|>", NULL};
  options = quenlo_filter_options_new();
  quenlo_filter_options_vrl3(options);
  quenlo_filter_options_remove_token(options, "<|NOT_A_TOKEN|>");
  run_stream(&s, options, answer);
  CHECK_STR(s.content, "hi");
  free_stream(&s);
  /* The removal applies to the same options object that was used above. "<|END_RESPONSE|>" then
     appears in content as literal text. */
  quenlo_filter_options_remove_token(options, "<|END_RESPONSE|>");
  run_stream(&s, options, answer);
  CHECK_STR(s.content, "hi<|END_RESPONSE|>");
  free_stream(&s);
  quenlo_filter_options_free(options);

  /* Plain-text formats: a non-grounded answer is shown only when streaming it is enabled. */
  const char* rag[] = {"Answer: plain Grounded answer: <co: 2>z</co: 2>", NULL};
  options = quenlo_filter_options_new();
  /* In this format only the part after "Grounded answer:" is content, and "<co: 2>" becomes a
     citation whose single source has result index 2. */
  quenlo_filter_options_handle_rag(options);
  run_stream(&s, options, rag);
  CHECK_STR(s.content, "z");
  /* The && chain stops before sources[0] is read when sources_len is not 1. */
  CHECK(citation_at(&s, 0) != NULL && citation_at(&s, 0)->sources_len == 1 &&
        citation_at(&s, 0)->sources[0].tool_result_indices[0] == 2);
  free_stream(&s);
  quenlo_filter_options_stream_non_grounded_answer(options);
  run_stream(&s, options, rag);
  /* Only the start is compared, since this test does not fix the exact text that follows the
     non-grounded answer. */
  CHECK(strncmp(s.content, "plain", 5) == 0);
  free_stream(&s);
  quenlo_filter_options_free(options);

  const char* hop[] = {"Plan: look it up\nGrounded answer: done", NULL};
  options = quenlo_filter_options_new();
  quenlo_filter_options_handle_multi_hop(options);
  run_stream(&s, options, hop);
  /* The plan is not answer text. */
  CHECK(strstr(s.content, "done") != NULL && strstr(s.content, "look") == NULL);
  free_stream(&s);
  quenlo_filter_options_free(options);

  /* Search queries come as an array of deltas with their indices. */
  const char* search[] = {"Search: cats|||do", "gs\nbirds", NULL};
  options = quenlo_filter_options_new();
  quenlo_filter_options_handle_search_query(options);
  run_stream(&s, options, search);
  {
    char joined[128] = "";
    /* A "|" is inserted whenever the index changes, and deltas with the same index are joined. The
       first query must have index 0, or joined would start with "|". For example, deltas (0
       "cats"), (1 "do"), (1 "gs"), (2 "birds") give "cats|dogs|birds". */
    size_t last_index = 0;
    for (size_t i = 0; i < s.count; ++i) {
      /* a is read without a NULL test: keep has already checked that each kept result has no
         error, and so has a result. */
      const CFilterAggregatedResult* a = s.results[i]->result;
      CHECK((a->search_queries == NULL) == (a->search_queries_len == 0));
      for (size_t j = 0; j < a->search_queries_len; ++j) {
        if (a->search_queries[j].index != last_index) strcat(joined, "|");
        last_index = a->search_queries[j].index;
        /* The - 2 keeps room for the NUL and for one later "|". */
        strncat(joined, a->search_queries[j].text, sizeof joined - strlen(joined) - 2);
      }
    }
    CHECK_STR(joined, "cats|dogs|birds");
  }
  free_stream(&s);
  quenlo_filter_options_free(options);

  /* Trimming, chunking and invalid UTF-8 (which becomes U+FFFD). */
  const char* spaced[] = {"  \xFF hi  ", "  ", NULL};
  options = quenlo_filter_options_new();
  quenlo_filter_options_start_in_answer(options);
  quenlo_filter_options_with_left_trimmed(options);
  quenlo_filter_options_with_right_trimmed(options);
  run_stream(&s, options, spaced);
  CHECK_STR(s.content, "\xEF\xBF\xBD hi");
  free_stream(&s);
  /* Chunk sizes 0 and 3 must give the same joined content as the default; only the split into
     results may differ. */
  quenlo_filter_options_with_chunk_size(options, 0);
  run_stream(&s, options, spaced);
  CHECK_STR(s.content, "\xEF\xBF\xBD hi");
  free_stream(&s);
  quenlo_filter_options_with_chunk_size(options, 3);
  run_stream(&s, options, spaced);
  CHECK_STR(s.content, "\xEF\xBF\xBD hi");
  free_stream(&s);
  quenlo_filter_options_free(options);

  /* The remaining setters, on a format-5 filter: the answer still comes through. */
  const char* tool[] = {"<|START_RESPONSE|>ok<|END_RESPONSE|>", NULL};
  options = quenlo_filter_options_new();
  quenlo_filter_options_vrl5(options);
  quenlo_filter_options_stream_tool_actions(options);
  quenlo_filter_options_stream_processed_params(options);
  quenlo_filter_options_xelt_decode_xml_text(options, false);
  quenlo_filter_options_xelt_nested_xml(options, true);
  run_stream(&s, options, tool);
  CHECK_STR(s.content, "ok");
  free_stream(&s);
  quenlo_filter_options_free(options);

  /* Without options the filter passes text through as it is. */
  const char* plain[] = {"<|START_RESPONSE|>x", NULL};
  /* A NULL options pointer is accepted and gives a filter that treats the special token as plain
     text. */
  run_stream(&s, NULL, plain);
  CHECK_STR(s.content, "<|START_RESPONSE|>x");
  free_stream(&s);
}

/* ---- vision tests ------------------------------------------------------------------------------
 */

static void test_vision(void) {
  /* Empty text parses successfully into zero segments, given as a NULL array with count 0. */
  CVisionResult* r = quenlo_parse_vision_generation("");
  CHECK(r != NULL && r->error == NULL && r->result != NULL);
  if (r != NULL && r->result != NULL)
    CHECK(r->result->segments == NULL && r->result->segments_len == 0);
  quenlo_vision_generation_free(r);

  /* The input has leading text, then an element with a negative bbox value and a description
     continued on an indented line. A second element has only a blank title, and "Hi" follows both. */
  r = quenlo_parse_vision_generation(
      "Intro\n[visual_element]\ntype: table\nbbox: 0, 0, 10, -20\ndescription: two\n  lines\n"
      "[/visual_element]\n[visual_element]\ntitle: \n[/visual_element]\nHi");
  CHECK(r != NULL && r->error == NULL && r->result != NULL);
  /* Segments are indexed only after the count is confirmed, so no read goes past segments_len. */
  if (r != NULL && r->result != NULL && r->result->segments_len == 4) {
    const CVisionSegment* seg = r->result->segments;
    CHECK(!seg[0].is_element && seg[0].element == NULL);
    CHECK_STR(seg[0].text, "Intro");
    CHECK(seg[1].is_element && seg[1].text == NULL && seg[1].element != NULL);
    const CVisionElement* e = seg[1].element;
    CHECK_STR(e->type, "table");
    CHECK(e->bbox != NULL);
    if (e->bbox != NULL)
      CHECK(e->bbox[0] == 0 && e->bbox[1] == 0 && e->bbox[2] == 10 && e->bbox[3] == -20);
    /* The continuation line is joined with "\n" and keeps its leading spaces. */
    CHECK_STR(e->description, "two\n  lines");
    CHECK(e->title == NULL && e->html == NULL && !e->truncated);
    /* No type gives "", no box gives NULL, a blank title gives "". */
    e = seg[2].element;
    CHECK(e != NULL);
    if (e != NULL) {
      CHECK_STR(e->type, "");
      CHECK(e->bbox == NULL && e->description == NULL && e->html == NULL);
      CHECK_STR(e->title, "");
    }
    CHECK_STR(seg[3].text, "Hi");
  } else {
    /* A string literal is a non-NULL pointer, so its negation is false. The check always fails and
       prints the message as its condition. */
    CHECK(!"four segments expected");
  }
  quenlo_vision_generation_free(r);

  /* Unclosed element: an error in normal mode, a truncated element in truncated mode. */
  const char* cut = "Hi\n[visual_element]\ntype: x\nbbox: 1,2";
  r = quenlo_parse_vision_generation(cut);
  CHECK(r != NULL && r->result == NULL);
  /* "Hi\n" is 3 bytes, so the unclosed element starts at byte offset 3. */
  if (r != NULL) CHECK_STR(r->error, "unclosed [visual_element] starting at byte offset 3");
  quenlo_vision_generation_free(r);
  r = quenlo_parse_truncated_vision_generation(cut);
  CHECK(r != NULL && r->error == NULL && r->result != NULL);
  if (r != NULL && r->result != NULL && r->result->segments_len == 2) {
    const CVisionElement* e = r->result->segments[1].element;
    /* In truncated mode the cut-off bbox "1,2" gives a NULL box instead of an error, and the type
       read before the cut is kept. */
    CHECK(e != NULL && e->truncated && e->bbox == NULL);
    if (e != NULL) CHECK_STR(e->type, "x");
  } else {
    CHECK(!"two segments expected");
  }
  quenlo_vision_generation_free(r);

  /* Each case below must give the same error in both normal and truncated mode. */
  struct {
    const char* text;
    const char* error;
  } errors[] = {
      {NULL, "null text pointer"},
      {"caf\xC3", "text is not valid UTF-8"},
      {"\xED\xA0\x80", "text is not valid UTF-8"},
      {"[visual_element]\nbbox: 1,2,3\n[/visual_element]", "invalid bbox value: 1,2,3"},
  };
  /* Per the lead-byte table in utf8.cpp, "caf\xC3" ends with a lead byte that lacks its
     continuation byte, and ED accepts only 80..9F as a second byte, so A0 is rejected. Both cases
     therefore count as invalid UTF-8. */
  for (size_t i = 0; i < sizeof errors / sizeof errors[0]; ++i) {
    r = quenlo_parse_vision_generation(errors[i].text);
    CHECK(r != NULL && r->result == NULL);
    if (r != NULL) CHECK_STR(r->error, errors[i].error);
    quenlo_vision_generation_free(r);
    r = quenlo_parse_truncated_vision_generation(errors[i].text);
    CHECK(r != NULL && r->result == NULL);
    if (r != NULL) CHECK_STR(r->error, errors[i].error);
    quenlo_vision_generation_free(r);
  }
}

/* ---- rendering ---------------------------------------------------------------------------- */

static void check_render(CRenderResult* r, const char* result, const char* error) {
  /* Takes ownership of r and frees it, so callers pass the render call straight in. Exactly one of
     result and error must be set, and a NULL expectation skips that comparison. */
  CHECK(r != NULL);
  if (r == NULL) return;
  CHECK((r->result == NULL) != (r->error == NULL));
  if (result != NULL) CHECK_STR(r->result, result);
  if (error != NULL) CHECK_STR(r->error, error);
  quenlo_render_result_free(r);
}

/* Starts with the error text `prefix`. */
static void check_render_error_prefix(CRenderResult* r, const char* prefix) {
  /* Compares only the start of the error, because the rest of these engine messages is not fixed
     by the test. */
  CHECK(r != NULL && r->result == NULL && r->error != NULL);
  if (r != NULL && r->error != NULL && strncmp(r->error, prefix, strlen(prefix)) != 0) {
    fprintf(stderr, "error \"%s\" does not start with \"%s\"\n", r->error, prefix);
    ++failures;
  }
  quenlo_render_result_free(r);
}

/* Renders with every record type, then checks validation, the template choice, engine errors and
   repaired input. */
static void test_render(void) {
  /* NULL options, and NULL release. */
  check_render(quenlo_render_vrl3(NULL), NULL, "null options pointer");
  check_render(quenlo_render_vrl4(NULL), NULL, "null options pointer");
  check_render(quenlo_render_vrl5(NULL), NULL, "null options pointer");
  quenlo_render_result_free(NULL);

  /* A conversation with every kind of record: the Liquid template prints what it receives. */
  CImage image = {"<img>"};
  /* "<|T|>" is rewritten to "[T]" through escaped_special_tokens, and the cut-off lead byte C3
     becomes U+FFFD in the expected output. */
  CContent user_items[] = {
      {QUENLO_CONTENT_TEXT, "hi <|T|> caf\xC3", NULL, NULL, NULL, NULL, 0},
      {QUENLO_CONTENT_IMAGE, NULL, NULL, &image, NULL, NULL, 0},
  };
  CContent answer_items[] = {{QUENLO_CONTENT_TEXT, "hello world", NULL, NULL, NULL, NULL, 0}};
  /* The expected output shows the id "call-a" rendered as "1", both in the tool call and in the
     tool message that refers to it. */
  CToolCall calls[] = {{"call-a", "search", "{\"q\":\"x\"}"}};
  CContent parts[] = {{QUENLO_CONTENT_TEXT, "p1", NULL, NULL, NULL, NULL, 0},
                      {QUENLO_CONTENT_TEXT, "p2", NULL, NULL, NULL, NULL, 0}};
  /* The tool message first uses only the document item (content_len 1). The multipart item is
     brought in later by raising the count to 2. */
  CContent tool_items[] = {
      {QUENLO_CONTENT_DOCUMENT, NULL, NULL, NULL, "{\"id\":\"d1\",\"t\":\"<|T|>\"}", NULL, 0},
      {QUENLO_CONTENT_MULTIPART, NULL, NULL, NULL, NULL, parts, 2},
  };
  size_t result_indices[] = {0};
  CSource source = {1, result_indices, 1};
  /* A citation over characters 0 to 5 with source 1 and result index 0 turns "hello world" into
     "<co>hello</co: 1:[0]> world" in the expected output. */
  CFilterCitation cite = {0, 5, NULL, &source, 1, false};
  CMessage messages[] = {
      {QUENLO_ROLE_USER, user_items, 2, NULL, 0, NULL, NULL, 0},
      {QUENLO_ROLE_CHATBOT, NULL, 0, calls, 1, NULL, NULL, 0},
      {QUENLO_ROLE_TOOL, tool_items, 1, NULL, 0, "call-a", NULL, 0},
      {QUENLO_ROLE_CHATBOT, answer_items, 1, NULL, 0, NULL, &cite, 1},
  };
  /* The expected output keeps the object and renders "[1]", NULL and "not json" each as {}. */
  const char* documents[] = {"{\"id\":\"x\"}", "[1]", NULL, "not json"};
  CTool tools[] = {{"search", "finds \"things\"", "{\"type\":\"object\"}"}};
  const char* liquid =
      "{% for m in messages %}{{ m.role }}:{% for c in m.content %}{{ c.type }}={{ c.data }};"
      "{% endfor %}{% for t in m.tool_calls %}{{ t }}{% endfor %}{% for r in m.tool_results %}"
      "{{ r.tool_call_id }}{% for d in r.documents %}/{{ d }}{% endfor %}{% endfor %}|{% endfor %}"
      "docs={{ documents | join: ',' }}|tools={{ available_tools[0].definition.description }}|"
      "{{ greeting }}|{{ citation_mode }}|{{ safety_mode }}|{{ preamble }}";

  CRenderVrl3Options o3;
  /* Zeroing makes every unset pointer NULL, every count 0 and every flag false. */
  memset(&o3, 0, sizeof o3);
  o3.messages = messages;
  o3.messages_len = 4;
  o3.template = liquid;
  o3.template_jinja = "";
  o3.dev_instruction = "dev";
  o3.documents = documents;
  o3.documents_len = 4;
  o3.available_tools = tools;
  o3.available_tools_len = 1;
  o3.safety_mode = QUENLO_SAFETY_MODE_STRICT;
  /* safety_mode is used only when has_safety_mode is set; the expected output shows STRICT. */
  o3.has_safety_mode = true;
  /* "greeting" reaches the template as "hey", while "messages":0 does not replace the rendered
     messages. */
  o3.additional_template_fields = "{\"greeting\":\"hey\",\"messages\":0}";
  /* Only the string entry is used as a replacement; the entries with a number, a null and a list
     do not make the render fail. */
  o3.escaped_special_tokens = "{\"<|T|>\":\"[T]\",\"x\":1,\"y\":null,\"z\":[\"w\"]}";
  check_render(quenlo_render_vrl3(&o3),
               "USER:text=hi [T] caf\xEF\xBF\xBD;image=<img>;|"
               "CHATBOT:{\"tool_call_id\": \"1\", \"tool_name\": \"search\", \"parameters\": "
               "{\"q\": \"x\"}}|"
               "TOOL:1/{\"id\": \"d1\", \"t\": \"[T]\"}|"
               "CHATBOT:text=<co>hello</co: 1:[0]> world;|"
               "docs={\"id\": \"x\"},{},{},{}|tools=finds \\\"things\\\"|hey|ON|STRICT|dev",
               NULL);

  /* Format 3 refuses multipart items, tool messages included; format 4 writes them. */
  messages[2].content_len = 2;
  o3.template = "x";
  check_render(quenlo_render_vrl3(&o3), NULL,
               "Template validation error: multipart content type is not supported for vorrel 3");

  CRenderVrl4Options multi;
  memset(&multi, 0, sizeof multi);
  /* Starting at messages + 1 makes messages[1] in the template the tool message. Its second item,
     the multipart, renders as a JSON list of content objects. */
  multi.messages = messages + 1;
  multi.messages_len = 2;
  multi.template = "{{ messages[1].tool_results[0].documents[1] }}";
  multi.template_jinja = "";
  check_render(quenlo_render_vrl4(&multi), "[{\"content\": \"p1\"}, {\"content\": \"p2\"}]", NULL);

  /* Everything empty: the default configuration renders (built-in Liquid template). */
  CRenderVrl3Options empty3;
  memset(&empty3, 0, sizeof empty3);
  /* Empty templates with all other fields zeroed must still give a result and no error. */
  empty3.template = "";
  empty3.template_jinja = "";
  CRenderResult* r = quenlo_render_vrl3(&empty3);
  CHECK(r != NULL && r->result != NULL && r->error == NULL);
  quenlo_render_result_free(r);

  /* Jinja with its own template; the template id wins; unknown ids fail. */
  CRenderVrl4Options o4;
  memset(&o4, 0, sizeof o4);
  o4.template = "";
  o4.template_jinja =
      "{{ messages[0].role }}|{{ enable_citations }}|{{ grounding }}|{{ bos_token }}";
  o4.use_jinja = true;
  o4.messages = messages;
  o4.messages_len = 1;
  /* With no grounding set, the expected output shows citations enabled, grounding ENABLED and the
     BOS token. */
  check_render(quenlo_render_vrl4(&o4), "USER|True|ENABLED|<BOS_TOKEN>", NULL);
  /* Grounding applies only with has_grounding set, and disabling it also turns enable_citations to
     False in the expected output. */
  o4.has_grounding = true;
  o4.grounding = QUENLO_GROUNDING_DISABLED;
  check_render(quenlo_render_vrl4(&o4), "USER|False|DISABLED|<BOS_TOKEN>", NULL);
  /* The template id is used in place of the given sources, and an id that is not known fails for
     both format 4 and format 5. */
  o4.template_id = "vrl4-v9";
  check_render(quenlo_render_vrl4(&o4), NULL,
               "Template validation error: unknown template id: vrl4-v9");
  check_render(quenlo_render_vrl5(&o4), NULL,
               "Template validation error: unknown template id: vrl4-v9");
  /* The id is cleared so the checks that follow use the given templates again. */
  o4.template_id = NULL;

  /* Format 5 renders a Jinja source whatever use_jinja says; a custom Liquid template alone is
   * refused. */
  o4.use_jinja = false;
  check_render(quenlo_render_vrl5(&o4), "USER|False|DISABLED|<BOS_TOKEN>", NULL);
  o4.template_jinja = "";
  o4.template = "{{ x }}";
  check_render(quenlo_render_vrl5(&o4), NULL,
               "Template validation error: VRL5 does not support liquid templates; use "
               "template_jinja or template_id instead");
  /* ...while format 4 renders it with Liquid. */
  o4.additional_template_fields = "{\"x\":\"liquid\"}";
  check_render(quenlo_render_vrl4(&o4), "liquid", NULL);

  /* Engine errors keep their place in the source. */
  o4.template = "{% if %}";
  check_render_error_prefix(quenlo_render_vrl4(&o4), "Template parsing error: ");
  /* The Jinja source is used only with use_jinja set, so the second parse error comes from the
     Jinja engine. */
  o4.use_jinja = true;
  o4.template_jinja = "{{ a b }}";
  check_render_error_prefix(quenlo_render_vrl4(&o4), "Template parsing error: ");

  /* A NUL byte cannot reach C: the prompt is replaced by a fixed text. */
  o4.template_jinja = "a{{ z }}b";
  o4.additional_template_fields = "{\"z\":\"\\u0000\"}";
  check_render(quenlo_render_vrl4(&o4), "result contained null bytes", NULL);

  /* Template texts must be valid UTF-8; other texts are repaired. */
  o4.template_jinja = "\xFF";
  /* Byte FF is invalid UTF-8, and here a template source containing it ends in an internal error. */
  check_render_error_prefix(quenlo_render_vrl4(&o4), "internal error: ");

  /* Enumeration values outside their lists are refused, not read out of bounds. */
  CMessage bad_role = {99, NULL, 0, NULL, 0, NULL, NULL, 0};
  o4.template_jinja = "x";
  o4.messages = &bad_role;
  check_render(quenlo_render_vrl4(&o4), NULL, "invalid Role value 99, expected 0 to 4");

  /* A multipart list that contains itself ends with an error instead of recursing forever. */
  CContent loop[1] = {{QUENLO_CONTENT_MULTIPART, NULL, NULL, NULL, NULL, NULL, 1}};
  /* The single multipart item points back to its own array, so each level contains itself and the
     nesting limit of 32 is reached. */
  loop[0].multipart = loop;
  CMessage loop_message = {QUENLO_ROLE_TOOL, loop, 1, NULL, 0, "t", NULL, 0};
  o4.messages = &loop_message;
  check_render(quenlo_render_vrl4(&o4), NULL, "multipart content nested deeper than 32 levels");
}

/* Runs every test even after failures, then sets the exit status from the failure count. */
int main(void) {
  test_null_arguments();
  test_format_stream();
  test_options();
  test_vision();
  test_render();
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return EXIT_FAILURE;
  }
  puts("all checks passed");
  return EXIT_SUCCESS;
}
