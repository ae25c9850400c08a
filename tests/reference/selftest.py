#!/usr/bin/env python3
"""Checks of the Python reference itself, against values fixed by the rules
of the system (not by the C++ program), so that the differential test does
not rest on an oracle with the same slip."""

import math
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cellbalance_ref as ref  # noqa: E402


def data_file(block1, block2, nl="\r\n"):
    return nl.join(["header one", block1, "header two", block2, "end"]).encode() + nl.encode()


EXAMPLE_1 = "140 5 110 2 48 1 15 140 0.5 55 0.01 0.02 1.5 0.001 0.01"
EXAMPLE_2 = "0.001 0.002 0 0.00001 0 0.0000003 0.00000001 0.0001 0.0001 5"


class NumberText(unittest.TestCase):
    def test_fixed_point_table(self):
        cases = [
            (0.00004, 7, 4, " 0.0000"),         # below the last place
            (0.00004, 8, 5, " 0.00004"),
            (-0.04, 4, 1, "-0.0"),              # sign kept when every digit is 0
            (-0.004, 4, 1, "-0.0"),             # n < 0
            (0.06, 3, 1, "0.1"),                # n = 0 rounds up to one digit
            (0.04, 3, 1, "0.0"),
            (0.0, 8, 2, "    0.00"),            # exact zero unsigned
            (0.5, 6, 0, "     1"),              # half-way rounds up, no point
            (-2.5, 3, 0, " -3"),                # ties away from zero
            (9.96, 5, 1, " 10.0"),              # carry past the first digit
            (999.96, 6, 1, "1000.0"),           # wider than the field: written whole
            (10000.0, 7, 2, "10000.00"),
            (0.125, 4, 2, "0.13"),              # exact binary tie
            (2.675, 4, 2, "2.67"),              # exact decimal value is below the tie
            (123456789012.5, 1, 1, "123456789010.0"),   # at most 11 digits
            (1e20, 1, 2, "100000000000000000000.00"),
            (-1.5e-7, 10, 5, "  -0.00000"),
            (26.7 * -1.5, 6, 1, " -40.0"),      # the double lies below -40.05
        ]
        for x, w, d, text in cases:
            with self.subTest(x=x, w=w, d=d):
                self.assertEqual(ref.fixed(x, w, d), text.encode())

    def test_integer_right_aligned(self):
        self.assertEqual(ref.integer(-3, 5), b"   -3")
        self.assertEqual(ref.integer(123456, 5), b"123456")


class Tokens(unittest.TestCase):
    def test_reals(self):
        cases = [
            (".5", 0.5), ("5.", 5.0), ("5", 5.0), ("-.5", -0.5), ("2.5E+3", 2500.0), (".", 0.0),
            ("-.", 0.0), ("1e-45", 0.0), ("3e-39", 3e-39), ("-0", 0.0), ("1e40", None), ("1E64", None),
            ("1e63", None), ("1e-63", 0.0), ("e5", None), ("+", None), ("1,5", None), ("0x10", None),
            ("inf", None), ("1.2.3", None), ("1e", None),
        ]
        for tok, value in cases:
            with self.subTest(tok=tok):
                got = ref.parse_real(tok.encode())
                self.assertEqual(got, value)
                if got == 0.0:
                    self.assertEqual(math.copysign(1.0, got), 1.0)

    def test_integers(self):
        cases = [("10", 10), ("$A", 10), ("-$A", -10), ("$FFFFFFFF", -1), ("-2147483648", -(2**31)),
                 ("10.0", None), ("1e1", None), ("$", None), ("2147483648", None), ("$100000000", None)]
        for tok, value in cases:
            with self.subTest(tok=tok):
                self.assertEqual(ref.parse_integer(tok.encode()), value)


class Reader(unittest.TestCase):
    def test_hp_keeps_the_low_16_bits(self):
        for tok, hp in (("65537", 1), ("32768", -32768), ("$FFFF", -1), ("-98303", -32767)):
            with self.subTest(tok=tok):
                p = ref.read_data_file(data_file(EXAMPLE_1, EXAMPLE_2[:-1] + tok))
                self.assertEqual(p.hp, hp)

    def test_line_ends_read_alike(self):
        base = ref.run(data_file(EXAMPLE_1, EXAMPLE_2))
        self.assertEqual(base[1], 0)
        for nl in ("\n", "\r"):
            with self.subTest(nl=repr(nl)):
                self.assertEqual(ref.run(data_file(EXAMPLE_1, EXAMPLE_2, nl)), base)

    def test_layout(self):
        p = ref.read_data_file(data_file(EXAMPLE_1 + " 77", EXAMPLE_2))
        self.assertEqual((p.pk, p.pl), (0.01, 0.001))  # a 16th value is skipped with its line
        long_token = "0." + "0" * 62 + "123456"          # 70 characters: two values
        p = ref.read_data_file(data_file(long_token + " " + EXAMPLE_1, EXAMPLE_2))
        self.assertEqual((p.na0, p.k0, p.cl0), (0.0, 123456.0, 140.0))
        p = ref.read_data_file(data_file(EXAMPLE_1, EXAMPLE_2 + "\x1a 1 2 3"))
        self.assertEqual(p.hp, 5)
        p = ref.read_data_file(data_file(EXAMPLE_1, "0.001 0.002\x1a 7"))
        self.assertEqual((p.pcl, p.inc, p.hp), (0.002, 0.0, 0))
        with self.assertRaises(ref.Fault) as fault:
            ref.read_data_file(data_file(EXAMPLE_1.rsplit(" ", 1)[0], EXAMPLE_2))
        self.assertEqual(fault.exception.code, 106)  # the 15th value taken from header two


class Search(unittest.TestCase):
    def test_grid_and_constants(self):
        self.assertEqual(ref.EPS, 2.0**-53)
        self.assertAlmostEqual(ref.TOL, 1e-11, delta=1e-24)
        self.assertEqual(len(ref.GRID), 440)
        self.assertAlmostEqual(ref.GRID[438], 0.194, places=9)
        self.assertAlmostEqual(ref.GRID[439], 0.207, places=9)
        self.assertAlmostEqual(ref.GRID[423], -0.001, places=9)

    def test_constant_field_root(self):
        p = ref.Params()
        for n in ref.REAL_FIELDS:
            setattr(p, n, 0.0)
        p.na0, p.k0, p.cl0, p.pk, p.pna, p.gamma = 140.0, 5.0, 110.0, 1.0, 0.01, 1.0
        s = ref.State()
        s.na, s.k, s.cl = 10.0, 140.0, 10.0
        bal = ref.Balance(p, s)
        self.assertAlmostEqual(bal.s_in, 140.1, places=12)
        self.assertAlmostEqual(bal.s_out, 6.4, places=12)
        ref.find_potential(p, s, bytearray())
        self.assertLess(abs(s.U - math.log(6.4 / 140.1)), 2e-11)
        step = next(i for i in range(1, 440) if ref.GRID[i] > s.U)
        self.assertEqual(step, 186)

    def test_failed_search_lines(self):
        out = bytearray()
        p = ref.Params()
        for n in ref.REAL_FIELDS:
            setattr(p, n, 0.0)
        p.gamma = 1.0
        with self.assertRaises(ref.Halt):
            ref.find_potential(p, ref.State(), out)
        self.assertEqual(bytes(out), b"diapazon not found\r\n***************unach=   0.194 ukon=   0.207\r\n")


if __name__ == "__main__":
    unittest.main()
