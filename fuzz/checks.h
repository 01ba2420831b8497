// The rules that the fuzz targets check, one function per target. Each runs one input and
// returns the first broken rule, or an empty text when every rule held. The fuzz targets abort
// on a broken rule; the regression tests of each layer replay the inputs that once broke one.
//
// The flash checks write their files (the update file, comms.txt) to the current directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzcheck {

// Update-file reader. The whole input is the update file. It is read by ProcessNextLine in an
// update, a verify, a test and a query run, with resends now and then, and every call is held
// against the line it took: the frame it sent, the count, the checksum flag, the transcript.
std::string CheckReaderInput(const std::uint8_t* data, std::size_t size);

// Reply handler and run. Input:
//   byte 0     bits 0-1 the first run (update, verify, test, or a run in query mode), bit 2 replies
//              ignored, bit 3 trace on, bit 4 every other file dialog is cancelled, bit 5 the
//              modal dialogs handle events, bits 6-7 the file's model code (731, 720, 742, 999)
//   bytes 1-2  length of the update file (little endian), then the file
//   the rest   events; see reply_check.cpp
// Rules: no frame or timer outside a run, every run ends once, and no run reports an update or
// a verify as done unless the radio answered every frame it was sent.
std::string CheckReplyInput(const std::uint8_t* data, std::size_t size);

// Settings file. Input:
//   byte 0     bits 0-5 size of the read buffer (0: 40), bit 6 remove the key, bit 7 remove the
//              section (both: set the key)
//   then       section, key and value, each ended by a NUL (empty section: "INTERFACE", empty
//              key: "COMPORT"), then the file's contents
// Rules: reads stay inside their buffer; a write that fails leaves the file as it was; a write
// changes no other line and no other key; a read after a write returns the value written.
std::string CheckProfileInput(const std::uint8_t* data, std::size_t size);

// The simulated radio's frame reader and loader. Input:
//   byte 0     bits 0-2 the largest piece the stream is fed in (1, 2, 3, 7, 64, 300, 1500,
//              all at once), bits 3-7 seed of the piece sizes
//   byte 1     bits 0-2 the radio model, bit 3 fault injection on
//   the rest   the byte stream from the host
// Rules: the frames out are the bytes in, in order, whatever the pieces; no more than one raw
// command's worth of bytes is held; every frame has its kind's layout; the loader answers each
// frame with one CR-ended reply at most and reads back what it wrote.
std::string CheckFrameReaderInput(const std::uint8_t* data, std::size_t size);

} // namespace fuzzcheck
