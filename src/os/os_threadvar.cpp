// The per-thread variable block: defaults and switching. See
// include/os/threadvar.h.
#include "os/threadvar.h"

#include <cstdlib>
#include <cstring>

// Builds, resets and frees a thread's variable block together with one sub-block for each
// registered layer. Layers are registered first; os_new_thread_vars then takes its allocation
// sizes from that table, and a later reset walks the same table. The current block is a
// thread-local pointer, so switching it affects the calling thread alone.
__thread ThreadVarP_t gt_Vars = NULL;

// The registered layer blocks; written only before the first block is made.
static const OSThreadVarLayer_t *os_m_apLayers[OS_TV_LAYERS] = {};

Bool_t OSRegisterThreadVarLayer(OSThreadVarLayerId_t eLayer, const OSThreadVarLayer_t *pLayer)
{
    if ((int)eLayer < 0 || eLayer >= OS_TV_LAYERS || pLayer == NULL)
        return FALSE;
    // Repeating a registration with the same pointer succeeds; a different layer for a taken slot
    // is refused.
    if (os_m_apLayers[eLayer] != NULL && os_m_apLayers[eLayer] != pLayer)
        return FALSE;
    os_m_apLayers[eLayer] = pLayer;
    return TRUE;
}

// Zero-fills a block (its layer blocks stay attached) and sets the defaults,
// then does the same to each layer block.
static void os_thread_vars_defaults(ThreadVarP_t v)
{
    void *apLayerVars[OS_TV_LAYERS];
    // The memset below would wipe the layer pointers and leak their blocks, so they are saved
    // around it.
    memcpy(apLayerVars, v->apLayerVars, sizeof(apLayerVars));
    memset(v, 0, sizeof(*v));
    memcpy(v->apLayerVars, apLayerVars, sizeof(apLayerVars));
    for (int i = 0; i < OS_TV_LAYERS; i++) {
        if (v->apLayerVars[i] != NULL) {
            memset(v->apLayerVars[i], 0, os_m_apLayers[i]->dwSize);
            os_m_apLayers[i]->fnDefaults(v->apLayerVars[i]);
        }
    }

    v->spinsPerDelay = 100;
    v->rwlocksPerDelay = 100;
    v->rwlocksUpgradePerDelay = 100;
    v->nThreadPoolId = 0;
    v->dwXResLine = 0xFFFFFFFFu;
}

void InitThreadVars(void)
{
    if (gt_Vars != NULL)
        os_thread_vars_defaults(gt_Vars);
}

ThreadVarP_t ThreadVarsSwitchTo(ThreadVarP_t pVars)
{
    ThreadVarP_t pOld = gt_Vars;
    gt_Vars = pVars;
    return pOld;
}

void InitThreadVarsForSession(ThreadVarP_t pVars)
{
    // The reset works on gt_Vars, so pVars is made current briefly and the previous block is then
    // put back.
    ThreadVarP_t pOld = ThreadVarsSwitchTo(pVars);
    InitThreadVars();
    ThreadVarsSwitchTo(pOld);
}

ThreadVarP_t os_new_thread_vars(void)
{
    ThreadVarP_t v = (ThreadVarP_t)calloc(1, sizeof(tagThreadVar_t));
    if (v == NULL)
        return NULL;
    for (int i = 0; i < OS_TV_LAYERS; i++) {
        if (os_m_apLayers[i] == NULL)
            continue;
        v->apLayerVars[i] = calloc(1, os_m_apLayers[i]->dwSize);
        if (v->apLayerVars[i] == NULL) {
            // calloc left the slots not yet reached NULL, so a partly built block can be freed as
            // it stands.
            os_free_thread_vars(v);
            return NULL;
        }
    }
    os_thread_vars_defaults(v);
    return v;
}

void os_free_thread_vars(ThreadVarP_t pVars)
{
    // gt_Vars is not cleared here: a caller freeing its current block must switch away first.
    if (pVars == NULL)
        return;
    for (int i = 0; i < OS_TV_LAYERS; i++)
        free(pVars->apLayerVars[i]);
    free(pVars);
}
