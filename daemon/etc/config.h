// A tiny key = value; file reader and writer that maps keys to fields.
#pragma once

#define CONFIG_MAX_RECORDS 100
#define CONFIG_KEY_MAX 32   // characters of a key that are kept
#define CONFIG_LINE_MAX 254 // longer lines are refused, not read in pieces

#define CONFIG_INT 1
#define CONFIG_FLOAT 2
#define CONFIG_STR 3

#define CONFIG_MODE_LOAD 1
#define CONFIG_MODE_SAVE 2
#define CONFIG_MODE_PRINT 3

struct param_field_t;

struct config_rec_t {
  char name[64];
  int type;
  void* ptr;
  int max_len;
  const param_field_t* range; // when set, a number outside its range is refused
};

struct config_list_t {
  int num_rec;
  config_rec_t list[CONFIG_MAX_RECORDS];
};

void config_list_init(config_list_t* list);
int config_list_add_int(config_list_t* list, const char* key, int* ptr);
int config_list_add_float(config_list_t* list, const char* key, float* ptr);
int config_list_add_str(config_list_t* list, const char* key, char* ptr, int max_len);
// A field described by a row of the parameter table: its key, its type and
// the values it may take.
int config_list_add_param(config_list_t* list, const param_field_t* f, void* ptr);

// 0 when the line holds a key and a non-empty value, 1 otherwise. key_out
// holds CONFIG_KEY_MAX + 1 bytes, value_out CONFIG_LINE_MAX + 1.
int parse_token(const char* line, char* key_out, char* value_out);

int config_load(const char* path, config_list_t* list, const char* key, int mode);
int config_process(const char* path, config_list_t* list, const char* key, int mode);

// A string value that can be written and read back unchanged: no double
// quote, semicolon or line break, and shorter than max_len.
int config_str_storable(const char* value, int max_len);

// Sets one record from the text of a value; 0, or -1 (logged) when the text is
// not a number of the record's type, does not fit an int, is not finite, or
// lies outside the record's range: the field keeps its value.
int config_set_value(const config_rec_t* rec, const char* value, const char* path);
