// Lock modes, their conflict matrix, and lock tags: equality, the bucket of
// a tag and the tags the transaction-manager wrappers build.
#include "src/storage/lock/lm_internal.h"

// Indexed by the requested mode value. Modes 1 to 16 follow the usual
// multiple-granularity compatibility; 17 asks for 1 and 16 together; a
// request for 32, or for any value not listed (combinations such as 3
// included), conflicts with nothing, while every listed mode conflicts with
// a held 32.
const Mode8_t Lock_m_adwDefaultLockConflictsMatrix[33] = {
    0,    // 0
    0x30, // 1 intention share: 16, 32
    0x3C, // 2 intention exclusive: 4, 8, 16, 32
    0,    // 3
    0x3A, // 4 share: 2, 8, 16, 32
    0,    0, 0,
    0x3E, // 8 share with intention exclusive: 2, 4, 8, 16, 32
    0,    0, 0, 0, 0, 0, 0,
    0x3F, // 16 exclusive: all six
    0x1F, // 17: 1, 2, 4, 8, 16
    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, // 32
};

const Mode8_t BITS_ON[8] = {1, 2, 4, 8, 16, 32, 64, 128};
const Mode8_t BITS_OFF[8] = {0xFE, 0xFD, 0xFB, 0xF7, 0xEF, 0xDF, 0xBF, 0x7F};

Mode8_t lm_conflict_mask(Mode_t dwLockMode)
{
    if (dwLockMode >= sizeof(Lock_m_adwDefaultLockConflictsMatrix))
        return 0;
    return Lock_m_adwDefaultLockConflictsMatrix[dwLockMode];
}

Id32_t lm_tag_bucket(const LockTag_t *pTag)
{
    return (pTag->locktag_field1 | ((pTag->locktag_field2 & 0xFFFF) << 8)) & (LM_HASH_SIZE - 1);
}

Bool_t lm_tag_equal(const LockTag_t *pA, const LockTag_t *pB)
{
    return pA->locktag_type == pB->locktag_type && pA->locktag_field1 == pB->locktag_field1 &&
           pA->locktag_field2 == pB->locktag_field2 && pA->locktag_field3 == pB->locktag_field3;
}

LockTag_t lm_relation_tag(Id32_t relOid)
{
    return LockTag_t{LM_TAG_RELATION, relOid, 0, 0};
}

LockTag_t lm_object_tag(Id32_t classId, Id32_t objectId, Id32_t objectSubId)
{
    return LockTag_t{LM_TAG_OBJECT, objectSubId, classId, objectId};
}

LockTag_t lm_segment_tag(Uint64_t segId)
{
    return LockTag_t{LM_TAG_SEGMENT, (Id32_t)(segId & 0xFFFFFFFFu), (Id32_t)((segId >> 32) & 0xFFFF), 0};
}

Bool_t lm_one_way_mode(Mode_t dwLockMode)
{
    // The held bits that the request would conflict with were they held
    // the other way round: bit k when a request for 1 << k conflicts with
    // this mode held.
    Mode8_t reverse = 0;
    for (int k = 0; k < LM_MODE_BITS; k++) {
        if (Lock_m_adwDefaultLockConflictsMatrix[BITS_ON[k]] & (Mode8_t)dwLockMode)
            reverse |= BITS_ON[k];
    }
    return (reverse & ~lm_conflict_mask(dwLockMode)) != 0;
}
