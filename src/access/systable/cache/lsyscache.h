// Typed catalog lookups over the catalog cache. Each returns a row handle
// owned by the cache and holding one reference (give it back with
// CATReleaseHandle), or NULL. Lock mode 255 takes no lock; any other mode is
// passed to the lock manager, before or after the search as each lookup
// says. Object ids are 32-bit values, texts are passed by address.
#pragma once

#include "os/types.h"
#include "src/access/systable/cache/catcache.h"

// The lock follows the search, so NULL means no lock was requested.
HeapTupleP_t CATGetAggregateHandle(Oid aggFnId, Mode_t lockmode, Xid_t xid);
// NULL can also mean that the lock was refused; no report tells the two apart.
HeapTupleP_t CATGetAmHandleFromName(const char *amName, Mode_t lockmode, Xid_t xid);
HeapTupleP_t CATGetAmHandleFromOID(Oid amOid, Mode_t lockmode, Xid_t xid);
HeapTupleP_t CATGetAmopHandleFromOpr(Oid opclass, Oid opno, Mode_t lockmode, Xid_t xid);
// attName is compared as text within one relation; use the variant by number when the column
// number is at hand.
HeapTupleP_t CATGetAttributeHandleFromName(Oid relid, const char *attName, Mode_t lockmode, Xid_t xid);
HeapTupleP_t CATGetAttributeHandleFromNum(Oid relid, AttrNumber attNum, Mode_t lockmode, Xid_t xid);
HeapTupleP_t CATGetCastHandle(Oid sourceOid, Oid targetOid, Mode_t lockmode, Xid_t xid);
HeapTupleP_t CATGetOpclassHandleFromName(Oid amid, const char *name, Oid namespaceId, Mode_t lockmode,
                                         Xid_t xid);
HeapTupleP_t CATGetOpclassHandleFromOid(Oid opclass, Mode_t lockmode, Xid_t xid);
// Takes a namespace and both encodings, not a conversion name.
HeapTupleP_t CATGetConversionHandleFromDefault(Oid connamespace, Int32_t forencoding, Int32_t toencoding,
                                               Mode_t lockmode, Xid_t xid);
// The name lookups with a lock read the row twice, so the one returned was found by id after the
// lock request.
HeapTupleP_t CATGetConversionHandleFromName(const char *name, Oid connamespace, Mode_t lockmode, Xid_t xid);
HeapTupleP_t CATGetConversionHandleFromOid(Oid conoid, Mode_t lockmode, Xid_t xid);
HeapTupleP_t CATGetGroupHandleFromName(const char *name, Mode_t lockmode, Xid_t xid);
HeapTupleP_t CATGetGroupHandleFromOid(Oid sysid, Mode_t lockmode, Xid_t xid);
HeapTupleP_t CATGetIndexHandle(Oid idxOid, Mode_t lockmode, Xid_t xid);
HeapTupleP_t CATGetInheritsHandle(Oid relid, Int32_t seqno, Mode_t lockmode, Xid_t xid);
HeapTupleP_t CATGetLangHandleFromName(const char *languagename, Mode_t lockmode, Xid_t xid);
HeapTupleP_t CATGetLangHandleFromOID(Oid langOid, Mode_t lockmode, Xid_t xid);
// nspdbid is part of the key, so the same namespace name can exist under different values of it.
HeapTupleP_t CATGetNamespaceHandleFromName(const char *nspname, Oid nspdbid, Mode_t lockmode, Xid_t xid);
// The lock is requested before the search and is not undone when NULL comes back.
HeapTupleP_t CATGetNamespaceHandle(Oid nspid, Mode_t lockmode, Xid_t xid);
// The two operand types and the namespace must all be given; the function does not try other
// namespaces.
HeapTupleP_t CATGetOperHandleFromName(const char *opname, Oid oprleft, Oid oprright, Oid oprnamespace,
                                      Mode_t lockmode, Xid_t xid);
HeapTupleP_t CATGetOperHandle(Oid operId, Mode_t lockmode, Xid_t xid);
// protypes is read through its address during the call, so it must not be NULLed or reused by
// another thread meanwhile.
HeapTupleP_t CATGetProcHandleFromName(const char *proname, Int16_t pronargs, const Oid *protypes,
                                      Oid pronamespace, Mode_t lockmode, Xid_t xid);
HeapTupleP_t CATGetProcHandle(Oid procId, Mode_t lockmode, Xid_t xid);
// Locks the relation, not its catalog row, so the mode given here is the one the caller wants on
// the table or index itself.
HeapTupleP_t CATGetClassHandleFromName(const char *relname, Oid relnamespace, Mode_t lockmode, Xid_t xid);
HeapTupleP_t CATGetClassHandleFromOid(Oid relId, Mode_t lockmode, Xid_t xid);
// Needs the table's id as well as the rule name; the lock falls on the rule, not on the table.
HeapTupleP_t CATGetWriteHandle(Oid ev_class, const char *rulename, Mode_t lockmode, Xid_t xid);
HeapTupleP_t CATGetShadowHandleFromName(const char *username, Mode_t lockmode, Xid_t xid);
HeapTupleP_t CATGetShadowHandleFromID(Oid userid, Mode_t lockmode, Xid_t xid);
// The lock covers the statistics of this one column, so work on another column of the relation
// uses a different lock object.
HeapTupleP_t CATGetStatHandle(Oid relid, AttrNumber attnum, Mode_t lockmode, Xid_t xid);
// In the system catalog namespace no lock is requested here, whatever lockmode says.
HeapTupleP_t CATGetTypeHandleFromName(const char *typname, Oid typnsp, Mode_t lockmode, Xid_t xid);
// System types, those below FirstNormalTypeOid, are likewise looked up without a lock request.
HeapTupleP_t CATGetTypeHandle(Oid typId, Mode_t lockmode, Xid_t xid);
HeapTupleP_t CATGetProcparamsHandle(Oid procoid, Int32_t paramnum, Mode_t lockmode, Xid_t xid);
HeapTupleP_t CATGetLobHandle(Oid relOid, AttrNumber attNum, Mode_t lockMode, Xid_t xid);
// The partition lookups from here to the index subpartitions take one object id and request no
// lock themselves.
HeapTupleP_t CATGetTabpartHandle(Oid tabpartoid, Mode_t lockmode, Xid_t xid);
HeapTupleP_t CATGetTabcompartHandle(Oid tabcompartoid, Mode_t lockmode, Xid_t xid);
HeapTupleP_t CATGetTabsubpartHandle(Oid tabsubpartoid, Mode_t lockmode, Xid_t xid);
HeapTupleP_t CATGetIndpartIndexHandle(Oid idxOid, Mode_t lockmode, Xid_t xid);
HeapTupleP_t CATGetIndcompartIndexHandle(Oid idxOid, Mode_t lockmode, Xid_t xid);
HeapTupleP_t CATGetIndsubpartIndexHandle(Oid idxOid, Mode_t lockmode, Xid_t xid);
// Pass FALSE for bNeedValid to see rows of invalid segments as well; with TRUE they come back as
// NULL.
HeapTupleP_t CatGetSegmentHandle(SegId_t sid, Mode_t lockmod, Xid_t xid, Bool_t bNeedValid);
HeapTupleP_t CatGetPartObjHandle(Oid indexOid, Mode_t lockmode, Xid_t xid);
// A lock mode here applies to the relation the subprogram belongs to, found through its row.
HeapTupleP_t CATGetPackageSubprogramHandle(Oid subpid, Mode_t lockmode, Xid_t xid);

// The keys are procedure id and parameter number, in that order, with nkeys saying how many are
// given.
Int_t CATProcParamsScanCallback(Int_t nkeys, Datum key1, Datum key2, Datum key3, Datum key4, Xid_t xid,
                                Mode_t lockmode, CATCallbackFunc_t pFunc, Datum lpPara, HandleP_t phSearch);
// The return value and the search handle are those of CATScanCallback.
Int_t CATConvScanCallback(Int_t nkeys, Datum key1, Datum key2, Datum key3, Datum key4, Xid_t xid,
                          Mode_t lockmode, CATCallbackFunc_t pFunc, Datum lpPara, HandleP_t phSearch);
// Frees a tuple handed out standalone (not a cache handle).
void CATCloseHandle(Handle_t handle);

// Most times a lookup by name searches again after the row changed under
// it before it gives up (reported, NULL).
#define CAT_REVALIDATE_MAX 16
