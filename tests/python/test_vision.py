"""parse_vision_generation from Python: the dict shape of results, and its errors."""

import pytest

from tarvex_quenlo import parse_vision_generation

TABLE = {"type": "table", "bbox": {"top_left_x": 0, "top_left_y": 0, "bottom_right_x": 10,
                                   "bottom_right_y": 10}}

CASES = [
    ("", []),
    ("\n\r\n", []),
    ("\nJust text,\n\ntwo paragraphs.\n", [{"type": "text", "text": "Just text,\n\ntwo paragraphs."}]),
    ("[visual_element]\ntype: table\nbbox: 0,0,10,10\n[/visual_element]\nHi",
     [{"type": "element", "element": TABLE}, {"type": "text", "text": "Hi"}]),
    # Every optional field, in the serialised order whatever order they were written in; negative
    # and signed numbers; tag lines with indentation and a carriage return.
    ("Intro\n  [visual_element] \r\nhtml: <table/>\ntitle: Sales\ndescription: Totals\n"
     "  by region\nbbox: -5, +6 ,7,8\ntype:  chart \n[/visual_element]\r\n",
     [{"type": "text", "text": "Intro"},
      {"type": "element", "element": {
          "type": "chart",
          "bbox": {"top_left_x": -5, "top_left_y": 6, "bottom_right_x": 7, "bottom_right_y": 8},
          "description": "Totals\n  by region", "title": "Sales", "html": "<table/>"}}]),
    # An empty block has only its (empty) type; a blank field is present and empty.
    ("[visual_element]\n[/visual_element]\n[visual_element]\ntitle:\n[/visual_element]",
     [{"type": "element", "element": {"type": ""}},
      {"type": "element", "element": {"type": "", "title": ""}}]),
    # A stray closing tag stays in the text.
    ("a\n[/visual_element]\nb", [{"type": "text", "text": "a\n[/visual_element]\nb"}]),
]


@pytest.mark.parametrize("text, segments", CASES)
def test_segments(text, segments):
    result = parse_vision_generation(text)
    assert result == {"segments": segments}
    assert list(result) == ["segments"]
    for segment in result["segments"]:
        if segment["type"] == "element":
            element = segment["element"]
            order = [k for k in ("type", "bbox", "description", "title", "html") if k in element]
            assert list(element) == order
            assert "truncated" not in element  # only truncated elements carry the key
            if "bbox" in element:
                assert list(element["bbox"]) == [
                    "top_left_x", "top_left_y", "bottom_right_x", "bottom_right_y"]


ERRORS = [
    ("[visual_element]\ntype: x", "unclosed [visual_element] starting at byte offset 0"),
    ("Hi\n[visual_element]\ntype: x", "unclosed [visual_element] starting at byte offset 3"),
    # The offset counts bytes: "Zürich\n" is 8 bytes in UTF-8, 7 characters.
    ("Zürich\n[visual_element]\n", "unclosed [visual_element] starting at byte offset 8"),
    ("[visual_element]\nbbox:  1,2,3 \n[/visual_element]", "invalid bbox value: 1,2,3"),
    ("[visual_element]\nbbox: 1,2,3,2147483648\n[/visual_element]",
     "invalid bbox value: 1,2,3,2147483648"),
    ("[visual_element]\nbbox: 1.5,2,3,4\n[/visual_element]", "invalid bbox value: 1.5,2,3,4"),
]


@pytest.mark.parametrize("text, message", ERRORS)
def test_errors(text, message):
    with pytest.raises(ValueError) as info:
        parse_vision_generation(text)
    assert str(info.value) == message
    assert type(info.value) is ValueError


@pytest.mark.parametrize("bad", [None, b"[visual_element]", 3, ["text"]])
def test_text_must_be_str(bad):
    with pytest.raises(TypeError, match="'text'"):
        parse_vision_generation(bad)


def test_keyword_argument_and_fresh_objects():
    text = "[visual_element]\ntype: table\nbbox: 0,0,10,10\n[/visual_element]"
    first = parse_vision_generation(text=text)
    first["segments"][0]["element"]["bbox"]["top_left_x"] = 99
    second = parse_vision_generation(text)
    assert second == {"segments": [{"type": "element", "element": TABLE}]}
    with pytest.raises(TypeError):
        parse_vision_generation()
