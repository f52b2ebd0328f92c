/*
 * Prepares an already open port in four platform calls, each made only if the one before
 * succeeded; the first failure is returned as it came, for OpenLine to word.
 */
#include "link/line_setup.h"

namespace ravlo::link {

PlatformResult SetUpLine(SerialPlatform& line) {
  if (PlatformResult r = line.setupQueues(4096, 4096); !r) return r;
  if (PlatformResult r = line.purge(kPurgeTxAbort | kPurgeRxAbort | kPurgeTxClear | kPurgeRxClear);
      !r)
    return r;
  LineSettings s;
  // The port's current settings are read first, so fields not assigned below go back unchanged.
  if (PlatformResult r = line.getSettings(s); !r) return r;
  s.baudRate = 2400;
  s.byteSize = 8;
  s.parity = 0;
  s.stopBits = 0;
  s.fBinary = true;
  s.fParity = false;
  s.fOutxCtsFlow = false;
  s.fOutxDsrFlow = false;
  s.fDtrControl = 0;
  s.fDsrSensitivity = false;
  s.fTXContinueOnXoff = false;
  s.fOutX = false;
  s.fInX = false;
  s.fErrorChar = false;
  s.fNull = false;
  s.fRtsControl = 0;
  s.fAbortOnError = false;
  return line.setSettings(s);
}

}  // namespace ravlo::link
