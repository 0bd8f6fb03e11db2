-- SPDX-License-Identifier: ISC
-- Exports an Ardour session's range through its master bus, with the engine
-- running at a chosen buffer size: Ardour's export tool always runs at its
-- dummy engine's default of 1024 samples, while musicians play at 64.
--
-- Run by Ardour's headless Lua session tool:
--   ardour7-lua export_ardour_session.lua DIR NAME BUFFER PRESET OUT-DIR OUT-NAME
-- PRESET is the id of an export preset in Ardour's configuration (the daw
-- stage installs tests/daw/float-wav.preset, 32-bit float WAV at the
-- session's rate). The file is OUT-DIR/OUT-NAME.wav. The last line printed,
-- "exported FILE", says that the export is complete.
io.stdout:setvbuf("no")

local SAMPLE_RATE = 48000
local USAGE = "usage: export_ardour_session.lua DIR NAME BUFFER PRESET OUT-DIR OUT-NAME"
local dir, name, buffer, preset, out_dir, out_name = table.unpack(arg)
assert(out_name, USAGE)
buffer = assert(math.tointeger(tonumber(buffer)), "BUFFER is not a whole number: " .. buffer)

local function check(ok, what)
  if not ok then error(what, 2) end
end

check(AudioEngine:set_backend("None (Dummy)", "", "") ~= nil, "no dummy audio backend")
check(AudioEngine:set_sample_rate(SAMPLE_RATE) == 0, "the dummy engine refuses the session's rate")
check(AudioEngine:set_buffer_size(buffer) == 0, "the dummy engine refuses a buffer of " .. buffer)
check(AudioEngine:start(false) == 0, "the dummy audio engine did not start")

local function export(session)
  check(session:get_block_size() == buffer, string.format(
    "the session runs blocks of %d samples, not %d", session:get_block_size(), buffer))
  local range = session:locations():session_range_location()
  check(range, "the session has no range")
  local exporter = session:simple_export()
  exporter:set_folder(out_dir)
  exporter:set_name(out_name)
  exporter:set_range(range:start():samples(), range:_end():samples())
  check(exporter:set_preset(preset), "Ardour does not know the export preset " .. preset)
  check(exporter:check_outputs(), "the export has no outputs")
  check(exporter:run_export(), "the export failed")
  print(string.format("exported %s/%s.wav at a buffer of %d samples", out_dir, out_name, buffer))
end

local session = load_session(dir, name)
check(session, "Ardour could not load the session in " .. dir)
local ok, problem = pcall(export, session)
session = nil
collectgarbage()
close_session()
if not ok then error(problem, 0) end
