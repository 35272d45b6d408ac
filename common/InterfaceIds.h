// Identifiers of the interfaces of the component model: the two base
// interfaces with the values they have everywhere, and the product's own.
// Nothing in the installer looks them up; objects that answer interface
// requests list them in their QIFind tables.
#ifndef COMMON_INTERFACEIDS_H_
#define COMMON_INTERFACEIDS_H_

#include "common/IUnknown.h"

// {00000000-0000-0000-C000-000000000046}: the base interface.
extern const IID IID_IUnknown;
// {00000002-0000-0000-C000-000000000046}: the memory allocator interface.
extern const IID IID_IMalloc;

// The product's interfaces.
extern const IID IID_IOVKeyValueList;          // a list of key-value pairs
extern const IID IID_IOVKeyValueListIterator;  // an iterator over such a list
extern const IID IID_IOVOptions;               // a set of options
extern const IID IID_IOVBuffer;                // a byte buffer
extern const IID IID_IOVPacket;                // a media packet
extern const IID IID_IOVRtpPacket;             // an RTP packet
extern const IID IID_IOVValues;                // a set of named values
extern const IID IID_IOVClassFactory;          // the factory of the product's classes
extern const IID CLSID_OVServerPacket;         // the server's packet class

#endif  // COMMON_INTERFACEIDS_H_
