"""torvel_platform.core"""
