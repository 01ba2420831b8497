// Transcript bytes as the transcript view shows them.
#pragma once

#include <QString>

#include <cstddef>
#include <string_view>

// Appends to out the text of bytes, which follow prevLast (the byte shown just before them, or
// NUL). CR LF, a lone CR and a lone LF each end a line; a CR LF split over two calls is one line
// end. Bytes are read as UTF-8; a byte that is not part of a valid sequence is taken as Latin-1
// (update files may carry either). Unless final, a sequence cut off at the end is not consumed,
// so that it can be shown whole once the rest arrives. Returns the number of bytes consumed.
std::size_t AppendTranscriptText(std::string_view bytes, char prevLast, bool final, QString& out);

// The whole of bytes, as shown.
QString TranscriptText(std::string_view bytes);
