#!/usr/bin/env python3
"""The generated winget manifest and detection rule: valid against the schemas kept in the
repository, true to the installer they describe, and the validation itself able to refuse a
broken manifest.

  prueba_manifiesto.py <schema folder> <manifest folder> <installer.exe>
"""

import copy
import hashlib
import os
import shutil
import sys
import tempfile
import unittest

import yaml

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "herramientas", "winget"))
import manifiesto  # noqa: E402

ESQUEMAS, CARPETA, INSTALADOR = sys.argv[1:4]
del sys.argv[1:4]


def cargar(cual):
    return manifiesto._cargar(CARPETA, cual)


class Manifiesto(unittest.TestCase):
    def test_valido_contra_los_esquemas(self):
        self.assertEqual(manifiesto.validar(ESQUEMAS, CARPETA), [])

    def test_describe_el_instalador_de_la_compilacion(self):
        version, textos = manifiesto.leer_version(INSTALADOR)
        with open(INSTALADOR, "rb") as f:
            sha = hashlib.sha256(f.read()).hexdigest().upper()
        instalador = cargar("installer")
        self.assertEqual(cargar("version")["PackageVersion"], version)
        self.assertEqual(instalador["PackageVersion"], version)
        self.assertEqual(len(instalador["Installers"]), 1)
        self.assertEqual(instalador["Installers"][0]["InstallerSha256"], sha)
        self.assertEqual(instalador["Installers"][0]["Architecture"], "x64")
        self.assertTrue(instalador["Installers"][0]["InstallerUrl"].startswith("https://"))
        entrada = instalador["AppsAndFeaturesEntries"][0]
        # 0.19.67.0 is listed as 0.19.67, as the Uninstall entry shows it.
        partes = version.split(".")
        mostrada = ".".join(partes[:3]) if partes[3] == "0" else version
        self.assertEqual(entrada["DisplayVersion"], mostrada)
        self.assertEqual(entrada["DisplayName"], textos["ProductName"])
        self.assertEqual(entrada["Publisher"], textos["CompanyName"])
        self.assertEqual(entrada["ProductCode"], "TaveloraNativo")
        self.assertEqual(instalador["ProductCode"], "TaveloraNativo")
        idioma = cargar("locale")
        self.assertEqual((idioma["PackageName"], idioma["Publisher"]),
                         (entrada["DisplayName"], entrada["Publisher"]))

    def test_interruptores_y_codigos(self):
        instalador = cargar("installer")
        self.assertEqual(instalador["InstallerType"], "exe")
        self.assertEqual(instalador["Scope"], "machine")
        interruptores = instalador["InstallerSwitches"]
        self.assertEqual(interruptores["Silent"], "--silencioso")
        self.assertEqual(interruptores["SilentWithProgress"], "--silencioso")
        self.assertEqual(interruptores["Upgrade"], "--actualizar")
        self.assertEqual(interruptores["Log"], '--registro "<LOGPATH>"')
        self.assertIn({"InstallerReturnCode": 170, "ReturnResponse": "installInProgress"},
                      instalador["ExpectedReturnCodes"])
        self.assertNotIn(1, instalador.get("InstallerSuccessCodes") or [])
        self.assertNotIn(170, instalador.get("InstallerSuccessCodes") or [])

    def test_regla_de_deteccion(self):
        regla = cargar("deteccion")
        self.assertEqual(regla["@odata.type"], "#microsoft.graph.win32LobAppRegistryDetection")
        self.assertIs(regla["check32BitOn64System"], False)
        self.assertEqual(regla["keyPath"],
                         "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\"
                         "Uninstall\\TaveloraNativo")
        self.assertEqual((regla["valueName"], regla["detectionType"], regla["operator"]),
                         ("DisplayVersion", "version", "equal"))
        self.assertEqual(regla["detectionValue"],
                         cargar("installer")["AppsAndFeaturesEntries"][0]["DisplayVersion"])


def _poner(datos, ruta, valor):
    partes = ruta.split(".")
    for parte in partes[:-1]:
        datos = datos[int(parte)] if isinstance(datos, list) else datos[parte]
    ultima = partes[-1]
    if valor is None:
        del datos[ultima]
    elif isinstance(datos, list):
        datos[int(ultima)] = valor
    else:
        datos[ultima] = valor


class LaValidacionRechaza(unittest.TestCase):
    """Each broken copy of the manifest gives at least one fault naming what is wrong."""

    CASOS = [
        ("installer", "ExpectedReturnCodes.0.ReturnResponse", "retry", "ReturnResponse"),
        ("installer", "Installers.0.InstallerSha256", None, "InstallerSha256"),
        ("installer", "Installers.0.InstallerSha256", "abc", "InstallerSha256"),
        ("installer", "Installers.0.InstallerUrl", "ftp://x/y.exe", "InstallerUrl"),
        ("installer", "InstallerSuccessCodes", [0], "InstallerSuccessCodes"),
        ("installer", "InstallerType", "setup", "InstallerType"),
        ("locale", "PackageVersion", "9.9.9.9", "PackageVersion"),
        ("locale", "ShortDescription", None, "ShortDescription"),
        ("version", "ManifestVersion", "1.99.0", "esquema"),
    ]

    def test_cada_manifiesto_roto(self):
        for cual, ruta, valor, esperado in self.CASOS:
            with self.subTest(archivo=cual, ruta=ruta, valor=valor):
                temporal = tempfile.mkdtemp()
                try:
                    for nombre in manifiesto.ARCHIVOS.values():
                        shutil.copy(os.path.join(CARPETA, nombre), temporal)
                    datos = copy.deepcopy(cargar(cual))
                    _poner(datos, ruta, valor)
                    with open(os.path.join(temporal, manifiesto.ARCHIVOS[cual]), "w",
                              encoding="utf-8") as f:
                        yaml.safe_dump(datos, f, sort_keys=False, allow_unicode=True)
                    fallos = manifiesto.validar(ESQUEMAS, temporal)
                    self.assertTrue(any(esperado in fallo for fallo in fallos), fallos)
                finally:
                    shutil.rmtree(temporal)


if __name__ == "__main__":
    unittest.main(verbosity=2)
