// Voice-note compression: a raw note (Sun audio, 16-bit mono 44 100 Hz) to
// Ogg Vorbis at 22 050 Hz and back. Paths are file-system paths (already
// resolved under the root). Both run on the calling thread: the database
// writer compresses, a link command decompresses.
#pragma once

// A decoded note longer than this is not one of ours; decoding stops there.
#define AUDIO_DECOMPRESS_MAX_SECONDS 60

// Encodes au_path into ogg_path: 0, or -1 (logged).
int audio_compress(const char* au_path, const char* ogg_path);
// Decodes ogg_path into a Sun audio file (wav 0) or a RIFF/WAVE file at
// 44 100 Hz: 0; -1 on errors (logged); -2 when the input is not an Ogg
// stream at all.
int audio_decompress(const char* ogg_path, const char* out_path, int wav);
