// SPDX-License-Identifier: ISC
// The bytes of the MIDI channel messages that the instrument and its hosts
// read: a status byte (the message kind in the high nibble, the channel in
// the low one) and up to two data bytes of seven bits.
#pragma once

namespace midi {

inline constexpr unsigned kStatusMask = 0xF0;
inline constexpr unsigned kChannelMask = 0x0F;
inline constexpr unsigned kDataMask = 0x7F;

inline constexpr unsigned kNoteOff = 0x80;
inline constexpr unsigned kNoteOn = 0x90;
inline constexpr unsigned kControlChange = 0xB0;
inline constexpr unsigned kPitchBend = 0xE0;
inline constexpr unsigned kSystemExclusive = 0xF0;

// Controllers that end every note of a channel.
inline constexpr unsigned kAllSoundOff = 120;
inline constexpr unsigned kAllNotesOff = 123;
// Controllers of the registered-parameter (RPN) exchange: the parameter's
// number in 101 and 100, its value by data entry in 6 and 38.
inline constexpr unsigned kDataEntryMsb = 6;
inline constexpr unsigned kDataEntryLsb = 38;
inline constexpr unsigned kRpnLsb = 100;
inline constexpr unsigned kRpnMsb = 101;
inline bool isRpnController(unsigned number) {
  return number == kDataEntryMsb || number == kDataEntryLsb || number == kRpnLsb ||
         number == kRpnMsb;
}

inline constexpr int kKeys = 128;
inline constexpr int kChannels = 16;

}  // namespace midi
