/* Checks of the centroid-linkage C interface written in C; each returns NULL when it passes,
 * else a description of the first failure. */
#ifndef FASTCLUSTER_C_INTERFACE_CHECKS_H
#define FASTCLUSTER_C_INTERFACE_CHECKS_H

#ifdef __cplusplus
extern "C" {
#endif

const char* fastcluster_check_statuses(void);
const char* fastcluster_check_two_points(void);

#ifdef __cplusplus
}
#endif

#endif
