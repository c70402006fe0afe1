"""Helpers shared by the tests: how results are compared, and whether the
process runs under a sanitizer."""

import numpy as np


def under_sanitizer():
    """True in a process with AddressSanitizer's runtime loaded."""
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


def assert_bits_equal(actual, expected):
    """Same shape and the same values bit for bit, NaN where NaN."""
    actual, expected = np.asarray(actual), np.asarray(expected)
    assert actual.shape == expected.shape
    assert np.array_equal(actual, expected, equal_nan=True)


def assert_equal_up_to_rounding(actual, expected, atol=1e-10, err_msg=""):
    """Same shape and the same values up to the rounding of another order of summation."""
    actual, expected = np.asarray(actual), np.asarray(expected)
    assert actual.shape == expected.shape, err_msg
    np.testing.assert_allclose(actual, expected, rtol=1e-12, atol=atol, err_msg=err_msg)
