# Renders Liquid test cases with the reference engine (Shopify Liquid, the Ruby original), many
# cases per process so that a test session starts Ruby once.
#
# Reads one JSON object per line from standard input: {"template": "...", "data": {...}}.
# Writes one JSON object per line, in the same order: {"out": "..."} for a rendered template, or
# {"error": "..."} when the reference refuses it (a syntax error at parse time, or any error
# while rendering, which render! raises instead of writing it into the output).
require "json"
require "liquid"
require "timeout"

$stdout.sync = true
$stdout.set_encoding(Encoding::UTF_8)

def render_case(request)
  template = Liquid::Template.parse(request.fetch("template"), line_numbers: true)
  { "out" => template.render!(request.fetch("data") || {}) }
rescue Timeout::Error
  raise
rescue StandardError, SystemStackError => e
  { "error" => "#{e.class}: #{e.message}" }
end

$stdin.each_line do |line|
  request = JSON.parse(line)
  reply = begin
    Timeout.timeout(request.fetch("timeout", 5)) { render_case(request) }
  rescue Timeout::Error
    { "error" => "Timeout::Error: the reference ran out of time" }
  end
  out = reply["out"]
  # Invalid UTF-8 in an output cannot travel as JSON text; say so instead.
  reply = { "error" => "invalid UTF-8 in the output" } if out && !out.dup.force_encoding(Encoding::UTF_8).valid_encoding?
  $stdout.puts(JSON.generate(reply))
end
