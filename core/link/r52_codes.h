// Command, reply and event codes of the link protocol.
#pragma once

#include <cstdint>

// A reply carries its request's code plus this.
#define R52_REPLY_OFFSET 1000

// Error byte of the set-params (8202) and set-serial (8104) replies: a value
// was refused. For set-params, one or more fields were out of their range
// (or held a text a parameter file cannot hold) and kept their previous
// values, while every other field was taken; the reply's status word holds
// the number of fields refused. For set-serial, the serial held a character
// the secret file cannot hold and nothing changed.
#define R52_ERR_REFUSED 1

// Why a firmware write (8102) or flash (8103) was refused: the refusing
// reply (error 1) carries it in its status word.
enum R52_fw_refusal : uint16_t {
  FW_OK = 0,
  FW_NOT_MOUNTED = 1, // the staging partition is not mounted
  FW_BUSY = 2,        // another client's upload is in progress
  FW_NO_UPLOAD = 3,   // no erase before, or the upload has ended
  FW_SEQUENCE = 4,    // not the next block
  FW_LENGTH = 5,      // a block whose length is not a multiple of 4, or too long
  FW_ARCHIVE = 6,     // a damaged archive or a refused entry (logged)
  FW_NO_SPACE = 7,    // the staging partition would be full
  FW_WRITE = 8,       // a staged file could not be written
  FW_INCOMPLETE = 9,  // flash before the archive's end
  FW_CHECKSUM = 10,   // checksum mismatch, or the package was not scrambled
  FW_SIGNATURE = 11,  // unsigned, tampered or signed with another key
  FW_KEY = 12,        // the installed key cannot be read
  FW_BOOTLOADER = 13, // the boot-loader step failed
  FW_STAGING = 14,    // the staging directory cannot be opened or emptied
};

inline const char* R52_fw_refusal_text(int reason) {
  switch (reason) {
  case FW_OK: return "accepted";
  case FW_NOT_MOUNTED: return "the staging partition is not mounted";
  case FW_BUSY: return "another client's upload is in progress";
  case FW_NO_UPLOAD: return "no upload in progress (erase first, or the upload failed before)";
  case FW_SEQUENCE: return "not the next block";
  case FW_LENGTH: return "block length not a multiple of 4 or too long";
  case FW_ARCHIVE: return "damaged archive or refused entry (see the instrument's error log)";
  case FW_NO_SPACE: return "not enough space on the staging partition";
  case FW_WRITE: return "a staged file could not be written";
  case FW_INCOMPLETE: return "the archive has not been received to its end";
  case FW_CHECKSUM: return "checksum mismatch or package not scrambled";
  case FW_SIGNATURE: return "unsigned, tampered or foreign-signed package";
  case FW_KEY: return "the instrument's firmware key cannot be read";
  case FW_BOOTLOADER: return "the boot-loader step failed";
  case FW_STAGING: return "the staging directory cannot be opened or emptied";
  }
  return "refused";
}

enum R52_cmd_code : uint16_t {
  // Common layer (also called by the Q64 protocol of the client library).
  R52_CMD_GET_VERSIONS = 8001,
  R52_CMD_GET_TIME = 8002,
  R52_CMD_SET_TIME = 8003,
  R52_CMD_GET_SERIAL = 8007,
  R52_CMD_GET_MODEL_REV = 8008, // client only: the daemon does not answer
  R52_CMD_SET_GUI_SERIAL = 8011,
  R52_CMD_GET_DATE = 8012, // client only
  R52_CMD_SET_DATE = 8013, // client only
  R52_CMD_GET_EVENT_FILTER = 8015,
  R52_CMD_SET_EVENT_FILTER = 8016,
  R52_CMD_GET_INHIBITION = 8017,
  R52_CMD_SET_INHIBITION = 8018,
  R52_CMD_RESTART = 8021,
  R52_CMD_SETUP_DISPLAY = 8031,
  R52_CMD_EMULATE_KEY = 8041,
  R52_CMD_ERASE_EXT_FLASH = 8100,
  R52_CMD_READ_EXT_FLASH = 8101, // client only
  R52_CMD_WRITE_EXT_FLASH = 8102,
  R52_CMD_FLASH_FW = 8103,
  R52_CMD_SET_SERIAL = 8104,
  R52_CMD_SET_MODEL_REV = 8105, // client only
  // Instrument layer.
  R52_CMD_GET_PARAMS = 8201,
  R52_CMD_SET_PARAMS = 8202,
  R52_CMD_GET_STATUS = 8203,
  R52_CMD_GET_GPS_POWER = 8204,
  R52_CMD_SET_GPS_POWER = 8205,
  R52_CMD_SET_STATUS = 8207,
  R52_CMD_REACQUIRE_BACKGROUND = 8210,
  R52_CMD_CONFIRM_ALARMS = 8215,
  R52_CMD_SET_DEFAULT_PARAMS = 8220,
  R52_CMD_LOAD_DEFAULT_PARAMS = 8221,
  R52_CMD_SET_LEDS = 8301,
  R52_CMD_GET_LEDS = 8302,
  R52_CMD_START_CS_STAB_ACC_SPECTRUM = 8304,
  R52_CMD_STOP_CS_STAB_ACC_SPECTRUM = 8305,
  R52_CMD_CLEAR_ACCUMULATED_SPECTRUM = 8306,
  R52_CMD_START_ACCUMULATED_SPECTRUM = 8307,
  R52_CMD_STOP_ACCUMULATED_SPECTRUM = 8308,
  R52_CMD_START_ASSAY_ACC_SPECTRUM = 8309,
  R52_CMD_STOP_ASSAY_ACC_SPECTRUM = 8310,
  R52_CMD_RECORD_SURVEY = 8311,
  R52_CMD_DELETE_RECORD_ID = 8312,
  R52_CMD_STORE_ASSAY = 8313,
  R52_CMD_ASSIGN_NOTE = 8315,
  R52_CMD_GET_MEMORY_USAGE = 8319,
  R52_CMD_SAVE_CALIB_LOG = 8320,
  R52_CMD_CHECK_CALIB_DATE = 8321,
  R52_CMD_START_RECORD_AUDIO = 8330,
  R52_CMD_STOP_RECORD_AUDIO = 8331,
  R52_CMD_PLAY_AUDIO = 8332,
  R52_CMD_STOP_AUDIO = 8333,
  R52_CMD_PREPARE_NOTE_DB = 8334,
  R52_CMD_GET_CALIBRATION_METHOD_NAMES = 8345,
  R52_CMD_GET_CALIBRATION_METHODS = 8346,
  R52_CMD_SAVE_CALIBRATION_METHODS = 8349,
  R52_CMD_SAVE_CALIBRATION_SPECT = 8350,
  R52_CMD_UPLOAD_CALIBRATION_SPECTRUM = 8352,
  R52_CMD_DOWNLOAD_CALIBRATION_SPECTRUM = 8353,
  R52_CMD_POWER_OFF = 8400,
  R52_CMD_WELCOME = 8401,
  R52_CMD_TX_BUFF_INFO = 8410,
  R52_CMD_TX_BUFF_PREPARE = 8411,
  R52_CMD_TX_BUFF_GET = 8412,
  R52_CMD_SET_ADC_PARAM = 8420,
  R52_CMD_GET_MOTION_SENSOR_DATA = 8421,
  R52_CMD_GET_USB_GADGET_LIST = 8424,
  R52_CMD_GET_WIFI_IPV4_LIST = 8425,
  R52_CMD_GET_WIFI_IPV6_LIST = 8426,
  R52_CMD_CONNECT_WIFI = 8427,
  R52_CMD_SET_WIFI = 8428,
  R52_CMD_SET_PASSPHRASE = 8429,
  R52_CMD_SET_IPV4 = 8435,
  R52_CMD_SET_IPV6 = 8436,
  R52_CMD_SEND_ASSAY_RESULTS = 8450,
  R52_CMD_SIMULATE_ALARM = 8500,
  // Discovery (UDP).
  R52_CMD_DISCOVERY_ANNOUNCE = 8600,
  R52_CMD_DISCOVERY_REQUEST = 8601,
};

enum R52_event_code : uint16_t {
  R52_EVT_SPECTRUM = 10002,
  R52_EVT_KEYBOARD = 10003,
  R52_EVT_GAMMA_20HZ = 10004, // understood by clients, never sent by the daemon
  R52_EVT_TOTAL = 10005,
  R52_EVT_ADC_RAW_DATA = 10006, // understood by clients, never sent by the daemon
  R52_EVT_STATUS = 10007,
  R52_EVT_LIGHT_SENSOR = 10010,
  R52_EVT_ALARM = 10011,
  R52_EVT_PROGRESS = 10012,
  R52_EVT_CONNMAN = 10013,
  R52_EVT_ASSAY_RESULTS = 10014,
  R52_EVT_CS_STAB = 10015,
};

// Spectrum event types.
enum R52_spectrum_type {
  R52_SPECT_LIVE = 1,
  R52_SPECT_CS_STAB = 2,
  R52_SPECT_ASSAY = 3,
  R52_SPECT_ACCUMULATED = 4,
  R52_SPECT_BG_STAB = 5,
};

// Alarm files the data simulator replays on command 8500 (bits).
#define R52_SIM_ALARM_GAMMA 0x2
#define R52_SIM_ALARM_NEUTRON 0x4

// Progress event ids.
#define R52_PROGRESS_READ_INDICES 1
#define R52_PROGRESS_AUDIO 2

// Bulk-transfer prepare types (record kinds go by the table types of the
// store).
enum R52_tx_buff_type {
  R52_TXB_ID_LIST = 1,
  R52_TXB_SURVEY = 3,
  R52_TXB_ALARM = 4,
  R52_TXB_LOG = 5,
  R52_TXB_NOTE = 6,
  R52_TXB_TEST_PATTERN = 7,
  R52_TXB_SCREENSHOT = 8,
  R52_TXB_STAB = 9,
  R52_TXB_CALIB_LOG = 10,
  R52_TXB_ASSAY = 11,
};
#define R52_TX_CHUNK_SIZE 8170
#define R52_TX_TEST_PATTERN_SIZE 5000
#define R52_TX_MAX_IDS 10000
#define R52_TX_MAX_NOTE 120000

// The words of the status record (R52_status_data), as clients read them.
// system_status bits (all 0 during the daemon's start-up delay).
#define SYS_GPP_FAULT 0x002
#define SYS_CHARGER_FAULT 0x004
#define SYS_GPS_FAULT 0x008
#define SYS_LIGHTSENS_FAULT 0x010
#define SYS_MOTIONSENS_FAULT 0x020
#define SYS_LEDS_FAULT 0x040
#define SYS_NO_WIFI 0x080
#define SYS_NO_BT 0x100
#define SYS_NO_CFG 0x200
#define SYS_NO_AUX 0x400 // firmware commands refuse
#define SYS_NO_DATA 0x800

// wifi_status bits.
#define WIFI_PRESENT 1
#define WIFI_POWERED 2
#define WIFI_CONNECTED 4
#define WIFI_TETHERING 8

// bat_charger_status bits.
#define CHARGER_READABLE 1
#define CHARGER_CHARGING 2
#define CHARGER_EXT_POWER 4

// dose_calib_status bits.
#define DOSE_CALIB_NONE 1
#define DOSE_CALIB_EXPIRED 4
