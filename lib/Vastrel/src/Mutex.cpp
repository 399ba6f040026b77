/*
 * Wraps a pthread mutex; m_valid records whether init succeeded, and every call returns false when
 * it did not or when pthread reports an error.
 */
#include "Vastrel/Mutex.h"

Mutex::Mutex()
    : m_valid(pthread_mutex_init(&m_mutex, nullptr) == 0)
{
}

Mutex::~Mutex()
{
    if (m_valid)
        pthread_mutex_destroy(&m_mutex);
}

bool Mutex::lock()
{
    return m_valid && pthread_mutex_lock(&m_mutex) == 0;
}

bool Mutex::unlock()
{
    return m_valid && pthread_mutex_unlock(&m_mutex) == 0;
}

bool Mutex::trylock()
{
    return m_valid && pthread_mutex_trylock(&m_mutex) == 0;
}
