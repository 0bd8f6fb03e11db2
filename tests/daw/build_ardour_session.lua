-- Builds an Ardour session in which Morvel plays: an audio track whose audio
-- is the timbre, with Morvel as its first insert before the fader; a MIDI
-- sidechain input on that insert, wired to the plug-in's MIDI pin; and a
-- MIDI track with no instrument that feeds the sidechain through a send.
-- This is what a user does in the mixer window with Pin Connections.
--
-- Run by Ardour's headless Lua session tool:
--   ardour7-lua build_ardour_session.lua DIR NAME TYPE PLUGIN TIMBRE.wav FRAMES NOTES.mid [unmapped]
-- TYPE is LXVST or LV2, PLUGIN the plug-in's name (LXVST) or URI (LV2),
-- FRAMES the length of TIMBRE.wav in samples at 48 kHz, the session's rate.
-- With "unmapped" the MIDI pin is left as Ardour sets it up: unconnected.
--
-- Headless Ardour cannot import files, so the two files are copied into the
-- session folder and their sources and regions are written into the saved
-- session file, which Ardour then loads again, checks and saves.
io.stdout:setvbuf("no")

local SAMPLE_RATE = 48000
local SUPERCLOCKS_PER_SECOND = 282240000 -- Ardour's unit of audio time
local TICKS_PER_BEAT = 1920              -- Ardour's unit of musical time
local BEATS_PER_SECOND = 2               -- the default tempo, 120 per minute

local USAGE = "usage: build_ardour_session.lua DIR NAME TYPE PLUGIN TIMBRE.wav FRAMES NOTES.mid [unmapped]"
local dir, name, plugin_type, plugin_id, timbre, frames, notes, variant = table.unpack(arg)
assert(notes, USAGE)
assert(variant == nil or variant == "unmapped", USAGE)
frames = assert(math.tointeger(tonumber(frames)), "FRAMES is not a whole number: " .. frames)
assert(ARDOUR.PluginType[plugin_type], "unknown plug-in type " .. plugin_type)
local map_midi_pin = variant == nil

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
  save(session)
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

  local insert = session:route_by_name("Timbre"):nth_plugin(0):to_insert()
  check(not insert:isnil(), "the insert is gone after loading")
  check(insert:input_map(0):get(audio, 0) == 0, "the audio pin mapping changed on loading")
  check(insert:input_map(0):get(midi, 0) == (map_midi_pin and 0 or NO_STREAM),
    "the MIDI pin mapping changed on loading")
  check(insert:sidechain_input():midi(0):connected(), "the sidechain's MIDI port is not connected")

  local range = session:locations():session_range_location()
  check(range and range:length():samples() == frames, "the session range is wrong")
  save(session)
  print(string.format("%s/%s.ardour: %s on %s, %d notes, MIDI pin %s", dir, name, plugin_id,
    ARDOUR.LuaAPI.path_get_basename(timbre), note_count, map_midi_pin and "mapped" or "unmapped"))
end

check(AudioEngine:set_backend("None (Dummy)", "", "") ~= nil, "no dummy audio backend")
check(AudioEngine:start(false) == 0, "the dummy audio engine did not start")
local created = create_session(dir, name, SAMPLE_RATE)
check(created, "could not create a session in " .. dir)
with_session(created, build_routing)
add_media()
local loaded = load_session(dir, name)
check(loaded, "Ardour could not load the edited session in " .. dir)
with_session(loaded, check_loaded)
