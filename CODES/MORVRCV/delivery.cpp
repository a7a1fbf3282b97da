#include "delivery.h"

#include <cstdio>
#include <cstring>

namespace {

void temp_path(const Delivery *d, const char *temp_name, char *out, size_t size)
{
    std::snprintf(out, size, "%s%s", d->dir, temp_name);
}

} // namespace

void delivery_begin(Delivery *d, const char *dir_prefix, TempArea *area)
{
    std::snprintf(d->dir, sizeof d->dir, "%s", dir_prefix);
    d->area = area;
    d->count = 0;
}

int delivery_create(Delivery *d, PlatFile **out, char *temp_name, int size)
{
    return temparea_create(*d->area, out, temp_name, size);
}

void delivery_discard(Delivery *d, const char *temp_name)
{
    char path[128];
    temp_path(d, temp_name, path, sizeof path);
    plat_remove(path);
}

int delivery_add(Delivery *d, const char *temp_name, const char *final_path,
                 const char **failed)
{
    std::snprintf(d->temp[d->count], sizeof d->temp[0], "%s", temp_name);
    std::snprintf(d->final_path[d->count], sizeof d->final_path[0], "%s", final_path);
    ++d->count;
    if (d->count < DELIVERY_BATCH)
        return PLAT_OK;
    return delivery_commit(d, failed);
}

int delivery_commit(Delivery *d, const char **failed)
{
    if (d->count == 0)
        return PLAT_OK;
    *failed = nullptr; // stays so when a sync is what failed
    int status = plat_sync_dir(d->dir);
    int i = 0;
    for (; status == PLAT_OK && i < d->count; ++i) {
        char from[128];
        temp_path(d, d->temp[i], from, sizeof from);
        status = plat_rename(from, d->final_path[i]);
        if (status != PLAT_OK) {
            *failed = d->final_path[i];
            break;
        }
    }
    for (int j = i; j < d->count; ++j)
        delivery_discard(d, d->temp[j]);
    if (status == PLAT_OK)
        status = plat_sync_dir(d->dir);
    d->count = 0;
    return status;
}
