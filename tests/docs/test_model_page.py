"""docs/model.md against the programs: the page's blocks of code, evaluated
as written, give the programs' flux tables, OSOR, potential, steady state,
rates, Euler step, osmotic step and the lab's observables under blocks at a
few states of different cells."""

import math
import os
import pathlib
import re

import pytest

import cellbalance as cb

SOURCE = pathlib.Path(os.environ.get("CELLBALANCE_SOURCE_DIR",
                                     pathlib.Path(__file__).resolve().parents[2]))
PAGE = SOURCE / "docs" / "model.md"
BLOCKS = [compile(code, f"{PAGE} block {n}", "exec")
          for n, code in enumerate(re.findall(r"^```python\n(.*?)^```", PAGE.read_text(),
                                              re.S | re.M))]
REALS = [name for name in cb.FIELDS if name != "hp"]
EXAMPLE = cb.read_data_file(SOURCE / "examples" / "datap1.txt")
# Every pathway at work, Li on both sides, a medium of another osmolarity.
ALL_ON = EXAMPLE.replace(na0=120, l0=20, cl0=120, B0=30, l_init=4, alpha=0.03, inc=2e-5,
                         ilc=3e-5, ikc=4e-5, ilkcc=2e-7, kln=2e-4, knn=3e-4, hp=20)
# No K or Li outside: OSOR has no denominator.
NO_K_OUTSIDE = EXAMPLE.replace(k0=0, l0=0, B0=55)


def page(params, na, k, l, cl, U, S0_old=1.0, S0_new=1.0, t=0.0, VA_start=1.0):
    """The page's names, from its blocks in order; a block that divides by
    zero (the balance at U = 0, OSOR without a denominator) leaves its names
    out."""
    names = {name: getattr(params, name) for name in REALS}
    names.update(na=na, k=k, l=l, cl=cl, U=U, t=t, S0_old=S0_old, S0_new=S0_new,
                 VA_start=VA_start, exp=math.exp, log=math.log)
    for block in BLOCKS:
        try:
            exec(block, names)
        except ZeroDivisionError:
            pass
    return names


def close(page_value, program_value, scale=None, rel=1e-12):
    scale = max(abs(page_value), abs(program_value), abs(scale or 0.0), 1e-300)
    return abs(page_value - program_value) <= rel * scale


ENTRY = re.compile(r"^(Na|K|Li|Cl)_([A-Za-z]+)_(in|out)$")


def test_the_page_defines_one_way_fluxes_of_the_tables_only():
    names = page(ALL_ON, 30.0, 110.0, 5.0, 60.0, -1.7)
    entries = {name for name in names if ENTRY.match(name)}
    assert entries, "no one-way fluxes on the page"
    for name in entries:
        assert ENTRY.match(name)[2] in cb.PATHWAYS, name


@pytest.mark.parametrize("params, state", [
    (EXAMPLE, dict(na=21.157, k=134.04, l=0.3523, cl=53.388, U=-1.9058)),
    (ALL_ON, dict(na=30.0, k=110.0, l=5.0, cl=60.0, U=-2.5)),
    (ALL_ON, dict(na=30.0, k=110.0, l=5.0, cl=60.0, U=-0.4)),
    (ALL_ON, dict(na=30.0, k=110.0, l=5.0, cl=60.0, U=0.0)),   # the channels' limit
    (ALL_ON, dict(na=30.0, k=110.0, l=5.0, cl=60.0, U=0.15)),
    (NO_K_OUTSIDE, dict(na=25.0, k=120.0, l=0.0, cl=70.0, U=-1.2)),
], ids=["example", "all-on-2.5", "all-on-0.4", "all-on-at-0", "all-on+0.15", "no-k-outside"])
def test_flux_tables_and_osor_are_the_pages(params, state):
    fluxes = cb.fluxes(params, state)
    names = page(params, **state)
    for i, ion in enumerate(fluxes.ions):
        for j, pathway in enumerate(fluxes.pathways):
            influx = names.get(f"{ion}_{pathway}_in", 0.0)
            efflux = names.get(f"{ion}_{pathway}_out", 0.0)
            where = f"{ion} {pathway} at {state}"
            scale = max(abs(influx), abs(efflux))
            assert close(influx, fluxes.influx[i, j]), f"influx {where}"
            assert close(efflux, fluxes.efflux[i, j]), f"efflux {where}"
            assert close(influx + efflux, fluxes.net[i, j], scale), f"net {where}"
        channel = names[f"{ion}_Channel"]
        assert close(channel, fluxes.net[i, fluxes.pathways.index("Channel")]), ion
    row_sums = fluxes.net.sum(axis=1)
    largest = abs(fluxes.influx).max() + abs(fluxes.efflux).max()
    for name, total in zip(("jna", "jk", "jl", "jcl"), row_sums):
        assert close(names[name], total, largest), name
    if fluxes.osor is None:
        assert "OSOR" not in names
    else:
        assert close(names["OSOR"], fluxes.osor)


@pytest.mark.parametrize("params", [EXAMPLE, ALL_ON], ids=["example", "all-on"])
def test_the_potential_is_the_lowest_root_of_the_pages_balance(params):
    cell = dict(na=params.na_init * params.kv, k=params.k_init * params.kv,
                l=params.l_init * params.kv, cl=params.cl_init * params.kv)
    U = cb.fluxes(params, cell).U  # solved as the simulator solves it
    at = page(params, U=U, **cell)
    terms = abs(at["S_in"] * math.exp(U)) + abs(at["S_out"]) + abs(at["P"] / U)
    assert abs(at["balance"]) <= 1e-9 * terms
    assert abs(at["charge"]) <= 1e-9 * abs(at["K_Channel"]) + 1e-9 * abs(at["K_PUMPN_in"])
    below, above = (page(params, U=U + step, **cell)["balance"] for step in (-0.013, 0.013))
    assert below * above < 0
    # The balance is the charge flux times D / U, at every potential.
    for trial in (-4.0, -1.0, 0.1):
        there = page(params, U=trial, **cell)
        assert close(there["charge"], trial / there["D"] * there["balance"], rel=1e-10)


@pytest.mark.parametrize("params", [EXAMPLE, ALL_ON], ids=["example", "all-on"])
def test_the_steady_state_and_its_json_tables_follow_the_page(params):
    steady = cb.steady_state(params)
    s = steady.state
    names = page(params, s.na, s.k, s.l, s.cl, s.U)
    tables = steady.to_dict()
    for direction, suffix in (("influx", "_in"), ("efflux", "_out")):
        for ion, row in tables[direction].items():
            for pathway, value in row.items():
                assert close(names.get(f"{ion}_{pathway}{suffix}", 0.0), value), \
                    f"{direction} {ion} {pathway}"
    largest = max(abs(v) for row in tables["influx"].values() for v in row.values())
    for name in ("jna", "jk", "jl", "jcl", "prna", "prk", "prl", "prcl"):
        assert abs(names[name]) <= 1e-10 * largest, name
    assert close(names["U_mV"], s.U_mV)
    assert close(names["AV"], s.AV) and close(names["VA"], s.VA)
    # z is that of the data file's initial state.
    initial = page(params, params.na_init * params.kv, params.k_init * params.kv,
                   params.l_init * params.kv, params.cl_init * params.kv, s.U)
    assert close(names["z"], initial["z"], rel=1e-10) and close(names["z"], s.z, rel=1e-10)


@pytest.mark.parametrize("params", [EXAMPLE, ALL_ON], ids=["example", "all-on"])
def test_each_euler_step_is_the_pages(params):
    run = cb.run(params, trajectory=True)
    steps = len(run.t) - 1
    for n in sorted({0, 1, 2, 17, steps // 2, steps - 1}):
        names = page(params, run.na[n], run.k[n], run.l[n], run.cl[n], run.U[n], t=run.t[n])
        for ion in ("na", "k", "l", "cl"):
            after = getattr(run, ion)[n + 1]
            assert close(names[f"{ion}_next"], after, getattr(run, ion)[n]), f"{ion} step {n}"
        assert close(names["VA"], run.VA[n]) and close(names["z"], run.z[n], rel=1e-10)
        assert close(run.t[n + 1] - run.t[n], names["dt"])
    assert max(abs(run.z - run.z[0])) <= 1e-10 * abs(run.z[0])


def test_printed_potentials_are_the_pages():
    run = cb.run(EXAMPLE, trajectory=True)
    hp = EXAMPLE.hp
    for n, row in enumerate(run.rows[1:], start=1):
        at = n * hp
        names = page(EXAMPLE, run.na[at], run.k[at], run.l[at], run.cl[at], run.U[at - 1])
        for column in ("U_mV", "mun", "mucl"):
            assert abs(names[column] - row[column]) <= 0.05 + 1e-9, (n, column)


def test_a_change_of_medium_is_the_pages_osmotic_step():
    stages = [{"name": "control", "duration": 1},
              {"name": "hypertonic", "duration": 1, "set": {"B0": 148}},
              {"name": "Li for Na", "duration": 1, "set": {"na0": 80, "l0": 62}}]
    course = cb.experiment({"base": ALL_ON, "start": "data", "stage": stages})
    media = [ALL_ON, ALL_ON.replace(B0=148), ALL_ON.replace(B0=148, na0=80, l0=62)]
    S0 = [m.na0 + m.k0 + m.cl0 + m.l0 + m.B0 for m in media]
    boundaries = [i for i in range(1, len(course)) if course[i]["stage"] != course[i - 1]["stage"]]
    assert len(boundaries) == 2
    for b, i in enumerate(boundaries):
        before, after = course[i - 1], course[i]
        names = page(media[b], before["na"], before["k"], before["l"], before["cl"],
                     before["U_mV"] / cb.MILLIVOLTS_PER_UNIT, S0_old=S0[b], S0_new=S0[b + 1])
        for ion in ("na", "k", "l", "cl"):
            assert close(names[f"{ion}_after"], after[ion]), (b, ion)
        assert close(names["VA_after"], after["VA"]) and close(names["AV_after"], after["AV"])
        assert close(after["z"], before["z"], rel=1e-12)
    # Every row's net fluxes are the page's at the row's state.
    for row, medium in ((course[0], media[0]), (course[-1], media[2])):
        names = page(medium, row["na"], row["k"], row["l"], row["cl"],
                     row["U_mV"] / cb.MILLIVOLTS_PER_UNIT)
        for name in ("jna", "jk", "jl", "jcl"):
            assert close(names[name], row[name], rel=1e-9), name


@pytest.mark.parametrize("params", [EXAMPLE, ALL_ON], ids=["example", "all-on"])
def test_the_lab_observables_and_blocks_are_the_pages(params):
    steady = cb.steady_state(params).to_dict()
    s = steady["state"]
    cell = {ion: s[ion] for ion in ("na", "k", "l", "cl")}
    control = page(params, U=s["U"], VA_start=s["VA"], **cell)
    observed = steady["observables"]
    assert observed["V_rel"] == pytest.approx(1.0, abs=1e-15)
    largest = max(abs(control[f"{ion}_{d}"]) for ion in ("Na", "K", "Li", "Cl")
                  for d in ("in", "out"))
    for ion in ("na", "k", "l", "cl"):
        assert close(control[f"{ion}_amount"], observed[f"{ion}_amount"]), ion
    for ion in ("Na", "K", "Li", "Cl"):
        for d in ("in", "out", "net"):
            assert close(control[f"{ion}_{d}"], observed[f"{ion}.{d}"], largest), f"{ion}.{d}"
    for block in ("ouabain", "bumetanide"):
        blocked_params = params.replace(**control[block])
        U = cb.fluxes(blocked_params, cell).U
        # The blocked potential is the lowest root of the page's balance under the block.
        below, at, above = (page(blocked_params, U=U + step, **cell)["balance"]
                            for step in (-0.013, 0.0, 0.013))
        assert below * above < 0 and abs(at) <= 1e-9 * abs(below - above)
        blocked = page(blocked_params, U=U, VA_start=s["VA"], **cell)
        assert close(blocked["U_mV"], observed[f"U_mV[{block}]"], rel=1e-10)
        for ion in ("Na", "K", "Li", "Cl"):
            for d in ("in", "out", "net"):
                name = f"{ion}.{d}"
                assert close(blocked[f"{ion}_{d}"], observed[f"{name}[{block}]"], largest,
                             rel=1e-10), f"{name}[{block}]"
                assert close(control[f"{ion}_{d}"] - blocked[f"{ion}_{d}"],
                             observed[f"{name}[-{block}]"], largest, rel=1e-10), \
                    f"{name}[-{block}]"
        ratio = (control["K_in"] - blocked["K_in"]) / blocked["K_in"]
        assert close(ratio, observed[f"K.in[-{block}]/K.in[{block}]"], rel=1e-9), block
        if block == "ouabain":
            assert close(ratio, steady["lab_osor"], rel=1e-9)
