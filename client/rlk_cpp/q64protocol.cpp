/*
 * Wraps each of the instrument's common commands as one blocking call on the stored m_conn_id,
 * turning the link layer's RLK_OK status into true, or into a null QString for the text queries.
 * Text answers arrive in 9-byte stack buffers that are read as Latin-1. Times are converted
 * between QDateTime and the wire record in UTC in both directions, so a value that is set reads
 * back unchanged. The four revision bytes are unpacked from, and packed into, one 32-bit word.
 * Every command except restart passes a trailing 1 to the link call.
 */
#include "rlk_cpp/q64protocol.h"

#include "rlk_comm/q64_client.h"

#include <QTimeZone>

QString Q64Protocol::getFWVersion() {
  char v[9];
  // Nine bytes hold up to eight characters and a terminator. On any status other than RLK_OK, v is
  // never read and a null QString is returned.
  return Q64_get_fw_version(m_conn_id, v, 1) == RLK_OK ? QString::fromLatin1(v) : QString();
}

QString Q64Protocol::getSerial() {
  char s[9];
  return Q64_get_serial(m_conn_id, s, 1) == RLK_OK ? QString::fromLatin1(s) : QString();
}

bool Q64Protocol::setSerial(const QString& serial) {
  // Characters that Latin-1 cannot hold are replaced during the conversion. The temporary byte
  // array lives until the link call returns.
  return Q64_set_serial(m_conn_id, serial.toLatin1().constData(), 1) == RLK_OK;
}

bool Q64Protocol::getTime(QDateTime& time) {
  R52_date_time t;
  if (Q64_get_time(m_conn_id, &t, 1) != RLK_OK) return false;
  // The instrument keeps UTC.
  time = QDateTime(QDate((int)t.year, (int)t.month, (int)t.day),
                   QTime((int)t.hour, (int)t.minute, (int)t.second), QTimeZone::utc());
  return true;
}

bool Q64Protocol::setTime(const QDateTime& time) {
  // Converting first means a local 14:30 at UTC+2 goes out as 12:30, which is what getTime reads
  // back as UTC.
  QDateTime u = time.toUTC();
  R52_date_time t = {(uint32_t)u.date().year(), (uint32_t)u.date().month(), (uint32_t)u.date().day(),
                     (uint32_t)u.time().hour(), (uint32_t)u.time().minute(), (uint32_t)u.time().second()};
  return Q64_set_time(m_conn_id, &t, 1) == RLK_OK;
}

bool Q64Protocol::getModelRev(Revision& r) {
  uint32_t w;
  if (Q64_get_model_rev(m_conn_id, &w, 1) != RLK_OK) return false;
  // The first byte is the least significant. Example: w = 0x04030201 gives model_rev 1, cpu_rev 2,
  // pws_rev 3 and add_feat 4.
  r.model_rev = (uint8_t)w;
  r.cpu_rev = (uint8_t)(w >> 8);
  r.pws_rev = (uint8_t)(w >> 16);
  r.add_feat = (uint8_t)(w >> 24);
  return true;
}

bool Q64Protocol::setModelRev(const Revision& r) {
  // This is the inverse of getModelRev. The casts before shifting keep an add_feat of 0x80 or more
  // out of signed int arithmetic.
  uint32_t w = r.model_rev | (uint32_t)r.cpu_rev << 8 | (uint32_t)r.pws_rev << 16 | (uint32_t)r.add_feat << 24;
  return Q64_set_model_rev(m_conn_id, w, 1) == RLK_OK;
}

bool Q64Protocol::eraseExtFlash(int& buff_size) { return Q64_erase_ext_flash(m_conn_id, &buff_size, 1) == RLK_OK; }

bool Q64Protocol::readExtFlash(int16_t address, uint8_t* buffer) {
  // The signed address is reinterpreted as 16 unsigned bits, so -1 reaches the device as 0xFFFF.
  return Q64_read_ext_flash(m_conn_id, (uint16_t)address, buffer, 1) == RLK_OK;
}

bool Q64Protocol::writeExtFlash(int16_t address, const uint8_t* buffer, uint32_t lenght) {
  // Lengths above Q64_MAX_WRITE are refused without anything being sent.
  if (lenght > (uint32_t)Q64_MAX_WRITE) return false;
  return Q64_write_ext_flash(m_conn_id, (uint16_t)address, buffer, (int)lenght, 1) == RLK_OK;
}

bool Q64Protocol::flashFW(bool encrypted, uint32_t chsum) {
  return Q64_flash_FW(m_conn_id, encrypted ? 1 : 0, chsum, 1) == RLK_OK;
}

bool Q64Protocol::restart() { return Q64_restart(m_conn_id) == RLK_OK; }
