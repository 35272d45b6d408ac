// QIFind: the interface request of an object, answered from a table of the
// (identifier, interface) pairs the object offers.
#ifndef COMMON_QIFIND_H_
#define COMMON_QIFIND_H_

#include <stdint.h>

#include "common/IUnknown.h"

// One entry of an interface table: an identifier and the interface that
// answers it (null allowed, and then the request fails).
struct QITableEntry {
  const IID* piid;
  IUnknown* pInterface;
};

// Looks for *piid among the first nEntries entries of pTable, in table order;
// the first entry with an equal identifier (all 16 bytes) decides. Stores its
// interface in *ppInterface and, when that is not null, adds one reference
// to it and returns S_OK. When the entry's interface is null, or no entry
// matches, *ppInterface ends up null and the result is E_NOINTERFACE; no
// reference is added. With nEntries 0 the table is not read.
// REQUIRES: piid and ppInterface are not null; so is pTable when nEntries > 0.
HRESULT QIFind(const QITableEntry* pTable, uint32_t nEntries, const IID* piid,
               IUnknown** ppInterface);

#endif  // COMMON_QIFIND_H_
