// The common command set of the instrument families (no events).
#pragma once

#include "rlk_comm/rlk_comm.h"
#include "rlk_cpp/protocol.h"

#include <QDateTime>
#include <QString>

class Q64Protocol : public Protocol {
  Q_OBJECT

public:
  // One 32-bit word on the wire: byte 0 model_rev ... byte 3 add_feat.
  struct Revision {
    uint8_t model_rev = 0;
    uint8_t cpu_rev = 0;
    uint8_t pws_rev = 0;
    uint8_t add_feat = 0;
  };

  explicit Q64Protocol(QObject* parent = nullptr) : Protocol(parent) {}
  int type() const override { return RLK_DEVICE_Q64; }

  // Empty when the device did not answer with a text of at most 8 characters.
  QString getFWVersion();
  QString getSerial();
  bool setSerial(const QString& serial);
  bool getTime(QDateTime& time);
  bool setTime(const QDateTime& time);
  bool getModelRev(Revision& revision);
  bool setModelRev(const Revision& revision);
  bool eraseExtFlash(int& buff_size);
  // buffer: 64 bytes.
  bool readExtFlash(int16_t address, uint8_t* buffer);
  bool writeExtFlash(int16_t address, const uint8_t* buffer, uint32_t lenght);
  bool flashFW(bool encrypted, uint32_t chsum);
  bool restart();
};
