// The fixed root the recorded sessions are recorded and replayed in: the
// committed files of tests/data/link/root (version files, serial, parameter
// files) and a database with one record of several kinds, each field with
// its own value and every timestamp fixed.
#pragma once

#include <string>

// The sandbox clock of a replay: 2026-03-14 12:00:00 UTC.
constexpr long long REPLAY_CLOCK = 1773489600;

// Lays the root into dir (which must exist): 0, or -1 with a message.
int replay_root_prepare(const std::string& dir, std::string* error);
