#!/usr/bin/env python3
"""What Windows' Task Scheduler does at boot, for the Task Scheduler stand-in, which runs no task:
every enabled task of the store (%SystemRoot%\\System32\\Tasks, one XML file per task) with an
enabled boot trigger has its programs run, in the order of its actions, each waited for.

Usage: al_arrancar.py            (in a Wine prefix: WINEPREFIX set, the prefix's server running)
The boot trigger and the task's Enabled setting are read as the task schema defines them:
https://learn.microsoft.com/windows/win32/taskschd/task-scheduler-schema
"""
import os
import shlex
import subprocess
import sys
import xml.etree.ElementTree as ET

NS = {"t": "http://schemas.microsoft.com/windows/2004/02/mit/task"}


def habilitado(elemento):
    """An element's Enabled child; true when left out, as the schema says."""
    if elemento is None:
        return True
    valor = elemento.find("t:Enabled", NS)
    return valor is None or (valor.text or "").strip().lower() != "false"


def tareas(raiz):
    for carpeta, _, archivos in os.walk(raiz):
        for nombre in sorted(archivos):
            yield os.path.join(carpeta, nombre)


def main():
    raiz = os.path.join(os.environ["WINEPREFIX"], "drive_c", "windows", "system32", "tasks")
    if not os.path.isdir(raiz):
        return 0
    for archivo in tareas(raiz):
        try:
            with open(archivo, "rb") as f:
                datos = f.read()
            texto = datos.decode("utf-16") if datos[:2] in (b"\xff\xfe", b"\xfe\xff") else datos.decode("utf-8")
            tarea = ET.fromstring(texto.replace('encoding="UTF-16"', ""))
        except (OSError, UnicodeDecodeError, ET.ParseError):
            continue
        if not habilitado(tarea.find("t:Settings", NS)):
            continue
        disparadores = tarea.findall("t:Triggers/t:BootTrigger", NS)
        if not any(habilitado(d) for d in disparadores):
            continue
        for accion in tarea.findall("t:Actions/t:Exec", NS):
            orden = (accion.findtext("t:Command", "", NS) or "").strip()
            argumentos = accion.findtext("t:Arguments", "", NS) or ""
            if not orden:
                continue
            print(f"al arrancar: {orden} {argumentos}", file=sys.stderr)
            subprocess.run(["wine", orden] + shlex.split(argumentos, posix=False),
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
