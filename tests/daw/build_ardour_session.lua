-- SPDX-License-Identifier: ISC
-- Builds an Ardour session in which Morvel plays, in one of two layouts.
--
-- "instrument" (the LV2 build), the four steps a user takes: a MIDI track
-- with Morvel as its instrument; a mono audio track with the timbre; a
-- sidechain input on Morvel fed by a send that Ardour adds before the audio
-- track's fader, which is what Pin Connections does when the user picks the
-- track for the sidechain; the audio track muted. No pin is mapped here:
-- Ardour wires the Timbre pin, which the plug-in declares a sidechain input,
-- to the sidechain by itself. "instrument-unmuted" leaves the audio track
-- unmuted, so that its own sound reaches the master bus too.
--
-- "insert" (any build): an audio track whose audio is the timbre, with Morvel
-- as its first insert before the fader; a MIDI sidechain input on that
-- insert, wired to the plug-in's MIDI pin; and a MIDI track with no
-- instrument that feeds the sidechain through a send. "unmapped" is the same
-- with the MIDI pin left as Ardour sets it up: unconnected.
--
-- Run by Ardour's headless Lua session tool:
--   ardour7-lua build_ardour_session.lua DIR NAME TYPE PLUGIN TIMBRE.wav FRAMES NOTES.mid LAYOUT
-- TYPE is LXVST or LV2, PLUGIN the plug-in's name (LXVST) or URI (LV2),
-- FRAMES the length of TIMBRE.wav in samples at 48 kHz, the session's rate,
-- LAYOUT one of instrument, instrument-unmuted, insert and unmapped.
--
-- Headless Ardour cannot import files, so the two files are copied into the
-- session folder and their sources and regions are written into the saved
-- session file, which Ardour then loads again, checks and saves. Each save
-- waits until the tracks' outputs reach the master bus (wait_for_master).
io.stdout:setvbuf("no")

local SAMPLE_RATE = 48000
local SUPERCLOCKS_PER_SECOND = 282240000 -- Ardour's unit of audio time
local TICKS_PER_BEAT = 1920              -- Ardour's unit of musical time
local BEATS_PER_SECOND = 2               -- the default tempo, 120 per minute

local USAGE = "usage: build_ardour_session.lua DIR NAME TYPE PLUGIN TIMBRE.wav FRAMES NOTES.mid " ..
  "instrument|instrument-unmuted|insert|unmapped"
local dir, name, plugin_type, plugin_id, timbre, frames, notes, layout = table.unpack(arg)
local LAYOUTS = { instrument = true, ["instrument-unmuted"] = true, insert = true, unmapped = true }
assert(LAYOUTS[layout], USAGE)
frames = assert(math.tointeger(tonumber(frames)), "FRAMES is not a whole number: " .. frames)
assert(ARDOUR.PluginType[plugin_type], "unknown plug-in type " .. plugin_type)
local as_instrument = layout == "instrument" or layout == "instrument-unmuted"
local mute_timbre = layout == "instrument"
local map_midi_pin = layout == "insert"

local audio = ARDOUR.DataType("audio")
local midi = ARDOUR.DataType("midi")
local NO_STREAM = 4294967295 -- what a channel mapping answers for a pin left unconnected

local function check(ok, what)
  if not ok then error(what, 2) end
end

local function read_file(path)
  local f = assert(io.open(path, "rb"))
  local data = f:read("a")
  f:close()
  return data
end

local function write_file(path, data)
  local f = assert(io.open(path, "wb"))
  f:write(data)
  f:close()
end

-- Replaces the one match of `pattern` in `text`.
local function replace_once(text, pattern, replacement, what)
  local result, count = string.gsub(text, pattern, replacement)
  check(count == 1, string.format("session file: expected one %s, found %d", what, count))
  return result
end

-- Runs `body` on an open session, then closes it. Every reference into the
-- session is dropped before it closes; Ardour crashes on exit otherwise.
local function with_session(session, body)
  local ok, problem = pcall(body, session)
  collectgarbage()
  close_session()
  if not ok then error(problem, 0) end
end

local function save(session)
  check(session:save_state("", false, false, false, false, false) == 0, "could not save the session")
end

-- Ardour wires a new track's outputs to the master bus from a thread of its
-- own (auto-connect), a while after the track is made: a session saved
-- before then keeps the track unconnected for good, and nothing of it
-- reaches an export. So before saving, this waits (polling, up to 10 s) until
-- every audio output of both tracks reaches the master bus's input of the
-- same number, and fails naming what is not connected. `sounding` names the
-- tracks that must have audio outputs at all (the MIDI track has none
-- without an instrument).
local CONNECT_SECONDS = 10
local function wait_for_master(session, sounding)
  local master_in = session:master_out():input()
  local function unconnected()
    local missing = {}
    for _, track_name in ipairs({ "Timbre", "Notes" }) do
      local out = session:route_by_name(track_name):output()
      local ports = out:n_ports():n_audio()
      if sounding[track_name] and ports == 0 then
        missing[#missing + 1] = track_name .. " (no audio output)"
      end
      for i = 0, ports - 1 do
        local target = master_in:audio(i)
        if target:isnil() or not out:audio(i):connected_to(target:name()) then
          missing[#missing + 1] = out:audio(i):name()
        end
      end
    end
    return missing
  end
  local start = ARDOUR.LuaAPI.monotonic_time() -- microseconds
  local missing = unconnected()
  while #missing > 0 and ARDOUR.LuaAPI.monotonic_time() - start < CONNECT_SECONDS * 1000000 do
    ARDOUR.LuaAPI.usleep(20000)
    missing = unconnected()
  end
  check(#missing == 0, string.format("not connected to the master bus after %d s: %s",
    CONNECT_SECONDS, table.concat(missing, ", ")))
end

------------------------------------------------------------------------------
-- 1. The routing, built through Ardour's API.
local function build_routing(session)
  local timbre_track = session:new_audio_track(1, 2, nil, 1, "Timbre",
    ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true):front()
  check(timbre_track and not timbre_track:isnil(), "could not add the audio track")
  timbre_track:set_strict_io(true) -- as Ardour's mixer does for new tracks

  local notes_track = session:new_midi_track(ARDOUR.ChanCount(midi, 1),
    ARDOUR.ChanCount(audio, 2), true, ARDOUR.PluginInfo(), nil, nil, 1,
    "Notes", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true, false):front()
  check(notes_track and not notes_track:isnil(), "could not add the MIDI track")

  local insert = ARDOUR.LuaAPI.new_plugin(session, plugin_id, ARDOUR.PluginType[plugin_type], "")
  check(not insert:isnil(), "Ardour does not know the plug-in " .. plugin_id ..
    " (" .. plugin_type .. "): not in its plug-in path, or not scanned")
  check(timbre_track:add_processor_by_index(insert, 0, nil, true) == 0,
    "could not insert the plug-in on the audio track")
  local plugin_insert = insert:to_insert()

  -- Pin Connections: a sidechain input with a MIDI port, wired to the MIDI
  -- pin. Ardour leaves that pin unconnected by itself.
  check(timbre_track:add_sidechain(insert), "could not add a sidechain input to the insert")
  local sidechain = plugin_insert:sidechain_input()
  check(sidechain:add_port("", nil, midi) == 0, "could not add a MIDI port to the sidechain")
  -- The whole input map, written anew: audio pin 0 <- the track's own audio
  -- (stream 0), MIDI pin 0 <- the sidechain's MIDI port (MIDI stream 0).
  -- Ardour wires the audio pin so by itself, unless the plug-in marks its
  -- audio input as a sidechain: then it takes the sidechain's audio port.
  local input_map = ARDOUR.ChanMapping()
  input_map:set(audio, 0, 0)
  if map_midi_pin then
    input_map:set(midi, 0, 0)
  end
  plugin_insert:set_input_map(0, input_map)
  check(plugin_insert:input_map(0):get(audio, 0) == 0, "the audio pin did not take the mapping")
  check(plugin_insert:input_map(0):get(midi, 0) == (map_midi_pin and 0 or NO_STREAM),
    "the MIDI pin did not take the mapping")

  -- The sidechain's source: a send on the MIDI track, before its fader.
  local send = ARDOUR.LuaAPI.new_send(session, notes_track, notes_track:amp())
  check(not send:isnil(), "could not add a send to the MIDI track")
  local send_port = send:to_send():output():midi(0)
  check(not send_port:isnil(), "the send has no MIDI port")
  send_port:connect(sidechain:midi(0):name())
  check(send_port:connected_to(sidechain:midi(0):name()), "the send is not connected to the sidechain")
  wait_for_master(session, { Timbre = true })
  save(session)
end

------------------------------------------------------------------------------
-- 1'. The four steps, built through Ardour's API; no pin is mapped.
local function build_instrument_routing(session)
  -- Track > Add Track, Bus or VCA... > MIDI Tracks, instrument Morvel.
  local info = ARDOUR.LuaAPI.new_plugin_info(plugin_id, ARDOUR.PluginType[plugin_type])
  check(not info:isnil(), "Ardour does not know the plug-in " .. plugin_id ..
    " (" .. plugin_type .. "): not in its plug-in path, or not scanned")
  local notes_track = session:new_midi_track(ARDOUR.ChanCount(midi, 1),
    ARDOUR.ChanCount(audio, 2), true, info, nil, nil, 1,
    "Notes", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true, false):front()
  check(notes_track and not notes_track:isnil(), "could not add the MIDI track")
  local instrument = notes_track:the_instrument()
  check(not instrument:isnil(), "the MIDI track has no instrument")

  -- A mono audio track for the timbre.
  local timbre_track = session:new_audio_track(1, 2, nil, 1, "Timbre",
    ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true):front()
  check(timbre_track and not timbre_track:isnil(), "could not add the audio track")
  timbre_track:set_strict_io(true) -- as Ardour's mixer does for new tracks

  -- Pin Connections > Sidechain, and the audio track picked for it: a send
  -- before the track's fader, marked as a sidechain's (gone when its
  -- connection goes), its output wired to the sidechain input.
  check(notes_track:add_sidechain(instrument), "could not add a sidechain input to Morvel")
  local sidechain = instrument:to_insert():sidechain_input()
  check(not sidechain:isnil() and sidechain:n_ports():n_audio() == 1,
    "the sidechain input has no single audio port")
  local send = ARDOUR.LuaAPI.new_send(session, timbre_track, timbre_track:amp())
  check(not send:isnil(), "could not add a send to the audio track")
  send:to_send():set_remove_on_disconnect(true)
  local send_port = send:to_send():output():audio(0)
  check(not send_port:isnil(), "the send has no audio port")
  send_port:connect(sidechain:audio(0):name())
  check(send_port:connected_to(sidechain:audio(0):name()), "the send is not connected to the sidechain")

  -- Mute the audio track: its own sound goes nowhere, its send feeds Morvel.
  -- (The engine applies the change in its next cycles.)
  if mute_timbre then
    timbre_track:mute_control():set_value(1, PBD.GroupControlDisposition.NoGroup)
    for _ = 1, 100 do
      if timbre_track:muted() then break end
      ARDOUR.LuaAPI.wait_for_process_callback(1, 100000)
    end
    check(timbre_track:muted(), "the audio track did not mute")
  end
  wait_for_master(session, { Timbre = true, Notes = true })
  save(session)
end

-- The pins as Ardour wired them: the Timbre pin to the sidechain's audio, the
-- MIDI pin to the track's MIDI; printed for the log.
local function check_instrument(session)
  local notes_track = session:route_by_name("Notes")
  local insert = notes_track:the_instrument():to_insert()
  check(not insert:isnil(), "the instrument is gone after loading")
  local input_map = insert:input_map(0)
  local timbre_stream = input_map:get(audio, 0)
  local midi_stream = input_map:get(midi, 0)
  check(timbre_stream ~= NO_STREAM, "Ardour left the Timbre pin unconnected")
  check(midi_stream ~= NO_STREAM, "Ardour left the MIDI pin unconnected")
  check(insert:sidechain_input():audio(0):connected(), "the sidechain's audio port is not connected")
  local timbre_track = session:route_by_name("Timbre")
  check(timbre_track:muted() == mute_timbre, "the audio track's mute changed on loading")
  -- The processors in order: the send must come before the fader (the
  -- fader is an amplifier, as is the trim before it; their names differ).
  local fader = timbre_track:amp():display_name()
  local first = nil
  local i = 0
  while first == nil do
    local proc = timbre_track:nth_processor(i)
    check(not proc:isnil(), "the audio track has no send and no fader")
    if not proc:to_send():isnil() then
      first = "send"
    elseif not proc:to_amp():isnil() and proc:display_name() == fader then
      first = "fader"
    end
    i = i + 1
  end
  check(first == "send", "the audio track's send is not before its fader")
  return string.format("Timbre pin <- audio stream %d, MIDI pin <- MIDI stream %d, audio track %s",
    timbre_stream, midi_stream, mute_timbre and "muted" or "not muted")
end

------------------------------------------------------------------------------
-- 2. The audio and MIDI files, added to the saved session file.
local function add_media()
  -- Ardour keeps a session's own media under interchange/FOLDER-NAME.
  local interchange = dir .. "/interchange/" .. ARDOUR.LuaAPI.path_get_basename(dir)
  local audio_name = ARDOUR.LuaAPI.path_get_basename(timbre)
  local midi_name = ARDOUR.LuaAPI.path_get_basename(notes)
  write_file(interchange .. "/audiofiles/" .. audio_name, read_file(timbre))
  write_file(interchange .. "/midifiles/" .. midi_name, read_file(notes))

  local session_file = dir .. "/" .. name .. ".ardour"
  local xml = read_file(session_file)

  -- New objects take ids above every id that Ardour has handed out.
  local id_counter = math.tointeger(tonumber(xml:match('<Session [^>]-id%-counter="(%d+)"')))
  check(id_counter, "session file: no id counter")
  local audio_source, midi_source, audio_region, midi_region, range =
    id_counter + 1, id_counter + 2, id_counter + 3, id_counter + 4, id_counter + 5
  xml = replace_once(xml, '(<Session [^>]-id%-counter=")%d+"', "%1" .. (id_counter + 6) .. '"',
    "id counter")

  local length = frames * (SUPERCLOCKS_PER_SECOND // SAMPLE_RATE)
  local beats = frames * BEATS_PER_SECOND * TICKS_PER_BEAT // SAMPLE_RATE

  xml = replace_once(xml, "<Sources/>", string.format([[<Sources>
    <Source name="%s" type="audio" flags="" id="%d" captured-for="" channel="0" origin="" gain="1"/>
    <Source name="%s" type="midi" flags="" id="%d" captured-for="" origin=""/>
  </Sources>]], audio_name, audio_source, midi_name, midi_source), "empty source list")

  xml = replace_once(xml, "<Locations/>", string.format([[<Locations>
    <Location id="%d" name="session" start="a0" end="a%d" flags="IsSessionRange" locked="0" timestamp="0" cue="0"/>
  </Locations>]], range, length), "empty location list")

  local function add_region(text, track, kind, region)
    return replace_once(text, '(<Playlist [^>]-name="' .. track .. '" type="' .. kind .. '"[^>]-)/>',
      "%1>\n      " .. region .. "\n    </Playlist>", "empty " .. kind .. " playlist " .. track)
  end
  xml = add_region(xml, "Timbre", "audio", string.format(
    '<Region name="%s" start="a0" length="a%d@a0" sync-position="a0" layering-index="0" id="%d" ' ..
    'type="audio" source-0="%d" master-source-0="%d" channels="1"/>',
    audio_name, length, audio_region, audio_source, audio_source))
  xml = add_region(xml, "Notes", "midi", string.format(
    '<Region name="%s" start="b0" length="b%d@a0" sync-position="b0" layering-index="0" id="%d" ' ..
    'type="midi" source-0="%d" master-source-0="%d"/>',
    midi_name, beats, midi_region, midi_source, midi_source))
  write_file(session_file, xml)
end

------------------------------------------------------------------------------
-- 3. What Ardour made of the edited session.
local function check_loaded(session)
  local function only_region(track_name)
    local regions = session:route_by_name(track_name):to_track():playlist():region_list()
    check(regions:size() == 1, string.format("track %s has %d regions, not 1", track_name, regions:size()))
    for region in regions:iter() do return region end
  end
  local timbre_region = only_region("Timbre")
  check(timbre_region:length():samples() == frames, string.format(
    "the audio region is %d samples long, not %d", timbre_region:length():samples(), frames))
  check(timbre_region:to_audioregion():n_channels() == 1, "the audio region is not mono")
  local note_count = ARDOUR.LuaAPI.note_list(only_region("Notes"):to_midiregion():model()):size()
  check(note_count > 0, "the MIDI region has no notes")

  local wiring
  if as_instrument then
    wiring = check_instrument(session)
  else
    local insert = session:route_by_name("Timbre"):nth_plugin(0):to_insert()
    check(not insert:isnil(), "the insert is gone after loading")
    check(insert:input_map(0):get(audio, 0) == 0, "the audio pin mapping changed on loading")
    check(insert:input_map(0):get(midi, 0) == (map_midi_pin and 0 or NO_STREAM),
      "the MIDI pin mapping changed on loading")
    check(insert:sidechain_input():midi(0):connected(), "the sidechain's MIDI port is not connected")
    wiring = "insert, MIDI pin " .. (map_midi_pin and "mapped" or "unmapped")
  end

  local range = session:locations():session_range_location()
  check(range and range:length():samples() == frames, "the session range is wrong")
  wait_for_master(session, as_instrument and { Timbre = true, Notes = true } or { Timbre = true })
  save(session)
  print(string.format("%s/%s.ardour: %s on %s, %d notes, %s, outputs on the master bus", dir, name, plugin_id,
    ARDOUR.LuaAPI.path_get_basename(timbre), note_count, wiring))
end

check(AudioEngine:set_backend("None (Dummy)", "", "") ~= nil, "no dummy audio backend")
check(AudioEngine:start(false) == 0, "the dummy audio engine did not start")
local created = create_session(dir, name, SAMPLE_RATE)
check(created, "could not create a session in " .. dir)
with_session(created, as_instrument and build_instrument_routing or build_routing)
add_media()
local loaded = load_session(dir, name)
check(loaded, "Ardour could not load the edited session in " .. dir)
with_session(loaded, check_loaded)
