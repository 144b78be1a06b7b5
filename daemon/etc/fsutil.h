// Small file-system helpers.
#pragma once

// Creates every missing directory above path (not path itself); 0 or -1.
int fs_make_parent_dirs(const char* path);
// Reads the first line of a file into out (at most size - 1 bytes, one
// trailing newline removed): 0, or -1 when the file cannot be opened.
int fs_read_first_line(const char* path, char* out, int size);
