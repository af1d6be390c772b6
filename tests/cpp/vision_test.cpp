// The vision generation parser: a table of inputs with the serialised result (or the error text)
// in normal and in truncated mode.
#include "parsing/vision.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using quenlo::parsing::parse_truncated_vision_generation;
using quenlo::parsing::parse_vision_generation;
using quenlo::parsing::VisionResult;

// Each input goes through both parsers. An empty truncated string means the truncated result must
// equal the normal one, which keeps most rows short.
struct Case {
  const char* name;
  std::string input;
  std::string normal;    // compact JSON of the result, or "error: " and the error text
  std::string truncated; // the same in truncated mode; empty means "same as normal"
};

// Folds an error or a result into one string, so a single comparison covers both outcomes and also
// checks the exact error text.
std::string describe(const VisionResult& result) {
  if (!result.ok()) return "error: " + result.error->to_string();
  return quenlo::parsing::to_json(*result.generation).dump();
}

// The result for input that holds nothing but line breaks, including the empty input.
const std::string EMPTY = R"({"segments":[]})";

// Tags count only on a line of their own, with any blanks around them, including non-ASCII ones.
// An unclosed element fails normal mode with the byte offset of its line's start. For example,
// "Hi\n" puts it at 3, and "h" + é(2) + "llo " + ✓(3) + "\n" adds up to 11. Truncated mode instead
// returns the element marked truncated, dropping an invalid bbox from it but not from earlier,
// closed elements. Text segments lose surrounding line breaks but keep spaces and tabs.
const Case CASES[] = {
    {"empty input", "", EMPTY, ""},
    {"only line breaks", "\n\r\n\n\r", EMPTY, ""},
    {"text without tags", "\n\nHello\r\nworld\n\n",
     R"({"segments":[{"type":"text","text":"Hello\r\nworld"}]})", ""},
    {"element then text", "[visual_element]\ntype: table\nbbox: 0,0,10,10\n[/visual_element]\nHi",
     R"({"segments":[{"type":"element","element":{"type":"table","bbox":{"top_left_x":0,"top_left_y":0,"bottom_right_x":10,"bottom_right_y":10}}},{"type":"text","text":"Hi"}]})",
     ""},
    {"tags with indentation, trailing blanks and carriage returns",
     "  [visual_element]  \r\ntype: figure\r\n\t[/visual_element]\r\nafter\r\n",
     R"({"segments":[{"type":"element","element":{"type":"figure"}},{"type":"text","text":"after"}]})",
     ""},
    {"tags surrounded by non-ASCII white space",
     "\xC2\xA0[visual_element]\xE3\x80\x80\ntype: x\n\xE2\x80\x83[/visual_element]\n",
     R"({"segments":[{"type":"element","element":{"type":"x"}}]})", ""},
    {"opening tag followed by a word is text", "[visual_element] here\ntype: x\n",
     R"({"segments":[{"type":"text","text":"[visual_element] here\ntype: x"}]})", ""},
    {"tags are case-sensitive", "[Visual_Element]\ntype: x\n[/Visual_Element]",
     R"({"segments":[{"type":"text","text":"[Visual_Element]\ntype: x\n[/Visual_Element]"}]})", ""},
    {"unclosed element after one line of text", "Hi\n[visual_element]\ntype: x",
     "error: unclosed [visual_element] starting at byte offset 3",
     R"({"segments":[{"type":"text","text":"Hi"},{"type":"element","element":{"type":"x","truncated":true}}]})"},
    {"offset counts bytes of non-ASCII text and points at the line start",
     "h\xC3\xA9llo \xE2\x9C\x93\n  [visual_element]\ntype: x\n",
     "error: unclosed [visual_element] starting at byte offset 11",
     "{\"segments\":[{\"type\":\"text\",\"text\":\"h\xC3\xA9llo \xE2\x9C\x93\"},{\"type\":"
     "\"element\",\"element\":{\"type\":\"x\",\"truncated\":true}}]}"},
    {"truncated element ending in a carriage return", "[visual_element]\ntype: x\r",
     "error: unclosed [visual_element] starting at byte offset 0",
     R"({"segments":[{"type":"element","element":{"type":"x","truncated":true}}]})"},
    {"empty block", "[visual_element]\n[/visual_element]",
     R"({"segments":[{"type":"element","element":{"type":""}}]})", ""},
    {"all fields, blank description",
     "[visual_element]\ntype:  chart \nbbox: 1,2,3,4\ndescription:   \ntitle: T\nhtml: <a "
     "href=\"x:y\">z</a>\n[/visual_element]",
     R"({"segments":[{"type":"element","element":{"type":"chart","bbox":{"top_left_x":1,"top_left_y":2,"bottom_right_x":3,"bottom_right_y":4},"description":"","title":"T","html":"<a href=\"x:y\">z</a>"}}]})",
     ""},
    {"bbox with blanks and empty parts",
     "[visual_element]\nbbox:  1 , 2,,3 ,\t4, \n[/visual_element]",
     R"({"segments":[{"type":"element","element":{"type":"","bbox":{"top_left_x":1,"top_left_y":2,"bottom_right_x":3,"bottom_right_y":4}}}]})",
     ""},
    {"bbox at the limits of 32 bits with signs and leading zeros",
     "[visual_element]\nbbox: -2147483648,+2147483647,-0,0007\n[/visual_element]",
     R"({"segments":[{"type":"element","element":{"type":"","bbox":{"top_left_x":-2147483648,"top_left_y":2147483647,"bottom_right_x":0,"bottom_right_y":7}}}]})",
     ""},
    {"bbox with three numbers", "[visual_element]\ntype: t\nbbox:  1,2,3  \n[/visual_element]",
     "error: invalid bbox value: 1,2,3", ""},
    {"bbox with five numbers", "[visual_element]\nbbox: 1,2,3,4,5\n[/visual_element]",
     "error: invalid bbox value: 1,2,3,4,5", ""},
    {"bbox with a fraction", "[visual_element]\nbbox: 1.5,2,3,4\n[/visual_element]",
     "error: invalid bbox value: 1.5,2,3,4", ""},
    {"bbox with letters", "[visual_element]\nbbox: a,b,c,d\n[/visual_element]",
     "error: invalid bbox value: a,b,c,d", ""},
    {"bbox above 32 bits", "[visual_element]\nbbox: 2147483648,0,0,0\n[/visual_element]",
     "error: invalid bbox value: 2147483648,0,0,0", ""},
    {"bbox below 32 bits", "[visual_element]\nbbox: -2147483649,0,0,0\n[/visual_element]",
     "error: invalid bbox value: -2147483649,0,0,0", ""},
    {"bbox with a doubled sign or a bare sign",
     "[visual_element]\nbbox: +-1,2,3,-\n[/visual_element]", "error: invalid bbox value: +-1,2,3,-",
     ""},
    {"bbox with a blank inside a number", "[visual_element]\nbbox: 1 2,3,4,5\n[/visual_element]",
     "error: invalid bbox value: 1 2,3,4,5", ""},
    {"empty bbox", "[visual_element]\nbbox:\n[/visual_element]", "error: invalid bbox value: ", ""},
    {"bbox spread over a continuation line",
     "[visual_element]\nbbox: 1,2,\n 3,4\n[/visual_element]",
     R"({"segments":[{"type":"element","element":{"type":"","bbox":{"top_left_x":1,"top_left_y":2,"bottom_right_x":3,"bottom_right_y":4}}}]})",
     ""},
    {"invalid bbox is dropped only from the truncated element",
     "[visual_element]\ntype: t\nbbox: 1,2,3\n",
     "error: unclosed [visual_element] starting at byte offset 0",
     R"({"segments":[{"type":"element","element":{"type":"t","truncated":true}}]})"},
    {"invalid bbox of a closed element fails the truncated mode too",
     "[visual_element]\nbbox: x\n[/visual_element]\n[visual_element]\ntype: t\n",
     "error: invalid bbox value: x", "error: invalid bbox value: x"},
    {"keys differing in case or with a blank before the colon",
     "[visual_element]\nType: dropped\ntitle: T\nType: more\ntype : also\n  type: real\n[/"
     "visual_element]",
     R"({"segments":[{"type":"element","element":{"type":"real","title":"T\nType: more\ntype : also"}}]})",
     ""},
    {"continuation lines keep indentation, blank lines and turn CRLF into LF",
     "[visual_element]\r\ndescription: first\r\n    second\r\n\r\nthird\r\n[/visual_element]",
     R"({"segments":[{"type":"element","element":{"type":"","description":"first\n    second\n\nthird"}}]})",
     ""},
    {"a repeated key keeps its last value",
     "[visual_element]\ntitle: one\ntitle: two\n[/visual_element]",
     R"({"segments":[{"type":"element","element":{"type":"","title":"two"}}]})", ""},
    {"stray closing tag stays in the text", "a\n  [/visual_element]\nb",
     R"({"segments":[{"type":"text","text":"a\n  [/visual_element]\nb"}]})", ""},
    {"a second opening tag is part of the open element",
     "[visual_element]\ntype: a\n[visual_element]\ntitle: t\n[/visual_element]\n[/visual_element]",
     R"({"segments":[{"type":"element","element":{"type":"a\n[visual_element]","title":"t"}},{"type":"text","text":"[/visual_element]"}]})",
     ""},
    {"text keeps leading spaces and inner blank lines",
     "\r\n  indented\n\n\nlast  \n[visual_element]\n[/visual_element]\n\n  tail\t\n",
     R"({"segments":[{"type":"text","text":"  indented\n\n\nlast  "},{"type":"element","element":{"type":""}},{"type":"text","text":"  tail\t"}]})",
     ""},
    {"a run of blanks before an element is a text segment",
     "  \n[visual_element]\n[/visual_element]",
     R"({"segments":[{"type":"text","text":"  "},{"type":"element","element":{"type":""}}]})", ""},
    {"elements back to back with no text between",
     "[visual_element]\ntype: a\n[/visual_element]\n\n[visual_element]\ntype: b\n[/"
     "visual_element]\n",
     R"({"segments":[{"type":"element","element":{"type":"a"}},{"type":"element","element":{"type":"b"}}]})",
     ""},
};

// A bbox must hold exactly four signed 32-bit integers; blanks and empty parts between commas are
// skipped, and signs and leading zeros are accepted. Keys are case-sensitive and need the colon
// right after them. A line that is not a key continues the previous value, and a line before any
// key is dropped. A repeated key keeps its last value, and a missing type reads as "".
TEST(VisionParser, Cases) {
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(parse_vision_generation(c.input)), c.normal);
    // Rows with an empty truncated field expect the normal result from truncated mode as well.
    const std::string& truncated = c.truncated.empty() ? c.normal : c.truncated;
    EXPECT_EQ(describe(parse_truncated_vision_generation(c.input)), truncated);
  }
}

} // namespace
