#!/usr/bin/env python3
"""Prepares a GeoTIFF (or any raster GDAL reads) for torvik.

    python3 examples/geotiff_to_r32.py dem.tif

Writes beside it, for dem.tif:
  dem.r32          band 1 as torvik's input: NoData (the band's NoData value,
                   NaN and infinities) becomes sample 0, the heights from the
                   lowest to the highest samples 1 to 65535, so that no pixel
                   warns;
  dem.png.aux.xml  GDAL's side file for the dem.png that torvik writes: the
                   coordinate system, the geotransform, NoData 0 and the
                   vertical scale (metres = offset + scale x sample), which
                   GDAL, QGIS and other GIS programs read with dem.png;
  dem.pgw          a world file, for programs that read only that;
and prints the torvik command that writes dem.png (an input named like one
of these, dem.r32 or dem.png, is refused). The heights, in the band's units
after its own offset and scale, come back within half a sample step,
(high - low) / 131068: each value written is an exact sample / 65536, which
torvik turns into that sample. Band 1 only; large rasters are read a block
of rows at a time. With gdal-bin, python3-gdal and python3-numpy.
"""
import os
import shlex
import sys
from xml.sax.saxutils import escape

import numpy as np
from osgeo import gdal

gdal.UseExceptions()

ROWS_AT_A_TIME = 256  # rows read at once, so that a large raster fits in memory


def heights(band, nodata):
    """Yields each block of rows as (heights in float64, mask of heights)."""
    scale = band.GetScale()
    offset = band.GetOffset()
    for top in range(0, band.YSize, ROWS_AT_A_TIME):
        raw = band.ReadAsArray(0, top, band.XSize, min(ROWS_AT_A_TIME, band.YSize - top))
        valid = np.isfinite(raw)  # NaN equals nothing, so isfinite finds it
        if nodata is not None:  # a float band's NoData compared as its own type
            valid &= raw != (raw.dtype.type(nodata) if raw.dtype.kind == "f" else nodata)
        h = raw.astype(np.float64)
        if scale is not None:
            h *= scale
        if offset is not None:
            h += offset
        yield h, valid


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: python3 geotiff_to_r32.py DEM")
    path = sys.argv[1]
    base = os.path.splitext(path)[0]
    if os.path.abspath(path) in (os.path.abspath(base + ".r32"), os.path.abspath(base + ".png")):
        sys.exit(f"{path}: the input would be written over; give it another name")
    dem = gdal.Open(path)
    band = dem.GetRasterBand(1)
    nodata = band.GetNoDataValue()
    if nodata is not None and not np.isfinite(nodata):
        nodata = None  # NaN or an infinity: isfinite finds it

    low, high, missing = np.inf, -np.inf, 0
    for h, valid in heights(band, nodata):
        if valid.any():
            low = min(low, float(h[valid].min()))
            high = max(high, float(h[valid].max()))
        missing += int(valid.size - np.count_nonzero(valid))
    if low > high:
        sys.exit(f"{path}: every pixel is NoData")
    step = (high - low) / 65534 if high > low else 1.0  # metres per sample

    with open(base + ".r32", "wb") as out:
        for h, valid in heights(band, nodata):
            s = np.zeros(h.shape)
            s[valid] = np.clip(np.floor((h[valid] - low) / step + 1.5), 1, 65535)
            (s / 65536).astype("<f4").tofile(out)

    srs = dem.GetSpatialRef()
    gt = dem.GetGeoTransform(can_return_null=True)
    side = ["<PAMDataset>"]
    if srs is not None:
        mapping = ",".join(map(str, srs.GetDataAxisToSRSAxisMapping()))
        wkt = escape(srs.ExportToWkt(["FORMAT=WKT2_2019"]))
        side.append(f'  <SRS dataAxisToSRSAxisMapping="{mapping}">{wkt}</SRS>')
    if gt is not None:
        side.append(f"  <GeoTransform>{', '.join(map(repr, gt))}</GeoTransform>")
    side.append('  <PAMRasterBand band="1">')
    side.append("    <NoDataValue>0</NoDataValue>")
    side.append(f"    <Offset>{low - step!r}</Offset>")
    side.append(f"    <Scale>{step!r}</Scale>")
    if band.GetUnitType():
        side.append(f"    <UnitType>{escape(band.GetUnitType())}</UnitType>")
    side += ["  </PAMRasterBand>", "</PAMDataset>", ""]
    with open(base + ".png.aux.xml", "w") as f:
        f.write("\n".join(side))
    if gt is not None:
        a, b, c, d, e, f = gt  # the world file names the centre of the top left pixel
        with open(base + ".pgw", "w") as world:
            print(b, e, c, f, a + b / 2 + c / 2, d + e / 2 + f / 2, sep="\n", file=world)

    print(f"{path}: {dem.RasterXSize} x {dem.RasterYSize}, heights {low!r} to {high!r},"
          f" {missing} NoData; they come back within {step / 2 if high > low else 0:.6g}"
          + ("" if srs is not None and gt is not None else "; no georeferencing to keep"),
          file=sys.stderr)
    print(f"torvik -w{dem.RasterXSize} -h{dem.RasterYSize} {shlex.quote(base + '.r32')}")


if __name__ == "__main__":
    main()
